// The layer's COM class table, shared by the families that serve classes.
#pragma once

#include <atomic>
#include <new>

#include "Platform/Com/KCom.h"

// Makes an object of one class: the outer object (aggregation), the wanted interface, where to put it.
using KComClassFactory = K_HRESULT (*)(K_IUnknown* outer, const K_IID& interfaceId, void** object);

struct KComClassEntry {
  K_CLSID ClassId;
  const char* ModuleName;  // the module serving the class, e.g. "ddraw.dll"
  KComClassFactory Create;
};

// The IUnknown part of a layer object that answers for IUnknown and one interface of its own (OwnIid). The object
// starts with one reference and deletes itself when the last is released; references may move between threads.
template <class Interface>
class KComObject : public Interface {
 public:
  K_HRESULT QueryInterface(const K_IID& iid, void** object) override {
    if (object == nullptr) return K_E_POINTER;
    *object = nullptr;
    if (!(iid == K_IID_IUnknown) && !(iid == OwnIid())) return K_E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return K_S_OK;
  }
  K_ULONG AddRef() override { return ++references_; }
  K_ULONG Release() override {
    K_ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~KComObject() = default;
  virtual const K_IID& OwnIid() const = 0;

 private:
  std::atomic<K_ULONG> references_{1};
};

// The body of a class factory for an object that starts with one reference: no aggregation, the wanted interface
// or the object's refusal of it; the factory's own reference is dropped either way.
template <class Object>
K_HRESULT KCreateComObject(K_IUnknown* outer, const K_IID& interfaceId, void** object) {
  if (object == nullptr) return K_E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return K_CLASS_E_NOAGGREGATION;
  auto* created = new (std::nothrow) Object;
  if (created == nullptr) return K_E_OUTOFMEMORY;
  K_HRESULT hr = created->QueryInterface(interfaceId, object);
  created->Release();
  return hr;
}

// The built-in classes (KComClassTable.cpp); each family that serves a class adds its row there.
extern const KComClassEntry KComClassTable[];
extern const K_SIZE_T KComClassTableSize;
