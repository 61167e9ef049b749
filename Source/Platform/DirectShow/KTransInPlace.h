// The transform-in-place base: a filter between two others whose input pin "Input" takes a type (CheckInputType)
// and whose output pin "Output" passes the same type on; each sample is changed where it lies (Transform) and
// delivered downstream, the same sample, on the streaming thread; with nothing downstream the sample ends there. The
// input connects first (the output offers the input's type); a type change upstream must suit the downstream pin as
// well. The end of stream, flushes and new segments are passed on.
#pragma once

#include "Platform/DirectShow/KBaseFilter.h"

class K_CTransInPlaceFilter : public K_CBaseFilter {
 public:
  K_CTransInPlaceFilter(const char* objectName, K_IUnknown* outer, const K_CLSID& classId, K_HRESULT* result);
  ~K_CTransInPlaceFilter() override;

  // The filter's hooks. CheckInputType: S_OK when the filter takes the type. Transform: S_OK to deliver the sample,
  // S_FALSE to drop it, a failure to end the stream with EC_ERRORABORT.
  // SetMediaType hears of the type a pin connected with.
  virtual K_HRESULT CheckInputType(const K_CMediaType* mediaType) = 0;
  virtual K_HRESULT Transform(K_IMediaSample* sample) = 0;
  virtual K_HRESULT SetMediaType(K_PIN_DIRECTION direction, const K_CMediaType* mediaType);

  int GetPinCount() override { return 2; }
  K_CBasePin* GetPin(int n) override;

 private:
  class InputPin;
  class OutputPin;
  InputPin* input_;
  OutputPin* output_;
};
