// The layer's COM class table, shared by the families that serve classes.
#pragma once

#include "Platform/Com/KCom.h"

// Makes an object of one class: the outer object (aggregation), the wanted interface, where to put it.
using KComClassFactory = K_HRESULT (*)(K_IUnknown* outer, const K_IID& interfaceId, void** object);

struct KComClassEntry {
  K_CLSID ClassId;
  const char* ModuleName;  // the module serving the class, e.g. "ddraw.dll"
  KComClassFactory Create;
};

// The built-in classes (KComClassTable.cpp); each family that serves a class adds its row there.
extern const KComClassEntry KComClassTable[];
extern const K_SIZE_T KComClassTableSize;
