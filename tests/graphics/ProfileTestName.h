// The name a test parameterised by the device profile carries: "none", "fixed", "shaders" or "ex".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Platform/Graphics/KDirect3D9Test.h"

inline std::string ProfileTestName(const ::testing::TestParamInfo<K_D3D9Profile>& info) {
  switch (info.param) {
    case K_D3D9Profile::None:
      return "none";
    case K_D3D9Profile::Fixed:
      return "fixed";
    case K_D3D9Profile::Shaders:
      return "shaders";
    default:
      return "ex";
  }
}
