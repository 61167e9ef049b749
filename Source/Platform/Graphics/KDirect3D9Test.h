// Test interface of the Direct3D 9 device: the profile, caps, refusals, injected failures, device loss, the
// journal of calls, the live-object count, the band threads and large pages. Programs never call these.
//
// Profiles (KELVO_D3D9, read at the first creation call; a test call overrides it):
//   none     Direct3DCreate9 gives NULL and Direct3DCreate9Ex D3DERR_NOTAVAILABLE (the engine's software renderer)
//   fixed    a device with shader versions 0 (the fixed-function path)
//   shaders  vertex and pixel shaders 3.0 (models 2.0 and 3.0) and four render targets (the default)
//   ex       as shaders, and "d3d9.dll" also exports Direct3DCreate9Ex
// An unknown value writes one message on standard error and takes the default.
#pragma once

#include <string>
#include <vector>

#include "Platform/Graphics/KDirect3D9.h"

enum class K_D3D9Profile { None, Fixed, Shaders, Ex };

void K_TestD3D9SetProfile(K_D3D9Profile profile);  // in force until K_TestD3D9Reset
K_D3D9Profile K_TestD3D9GetProfile();              // the profile in force (the environment's when none was set)

// Puts every test setting back (the profile to the environment's, read again, refusals, failures, multisample levels,
// journal, band threads, large pages). Objects alive stay alive.
void K_TestD3D9Reset();

// The caps both GetDeviceCaps calls report: NULL restores the profile's own.
void K_TestD3D9SetCaps(const K_D3DCAPS9* caps);
void K_TestD3D9GetDefaultCaps(K_D3DCAPS9* caps);  // the profile's own caps

// Refuses `format` for every use whose usage holds all bits of `usage` (0: every use): CheckDeviceFormat answers
// D3DERR_NOTAVAILABLE and creating such a resource D3DERR_INVALIDCALL.
void K_TestD3D9RefuseFormat(K_D3DFORMAT format, K_DWORD usage);

// CreateDevice and CreateDeviceEx answer D3DERR_NOTAVAILABLE for this back-buffer format, for this back-buffer
// size, or for behaviour flags holding all bits of `vertexProcessing` (e.g. D3DCREATE_MIXED_VERTEXPROCESSING).
void K_TestD3D9RefuseBackBufferFormat(K_D3DFORMAT format);
void K_TestD3D9RefuseBackBufferSize(K_UINT width, K_UINT height);
void K_TestD3D9RefuseVertexProcessing(K_DWORD vertexProcessing);

// The `nth` call (1 = the next one) of `method` (the interface's method name, e.g. "CreateTexture"), counted
// from now on all objects, fails with `result` and changes nothing.
void K_TestD3D9FailCall(const char* method, unsigned nth, K_HRESULT result);

// CheckDeviceMultiSampleType reports `type` as supported with `qualityLevels` levels for every format (0
// withdraws it); resources of that type can then be made, though none can be locked.
void K_TestD3D9SetMultisampleLevels(K_D3DMULTISAMPLE_TYPE type, K_DWORD qualityLevels);

// Every device alive now is lost: TestCooperativeLevel and Present report D3DERR_DEVICELOST until it is released.
void K_TestD3D9LoseDevices();

// Objects of the device alive now: Direct3D objects, devices, swap chains, resources, declarations, shaders.
int K_TestD3D9GetLiveObjectCount();

// The journal: while on, every call of the device's objects is recorded as "Method(arguments)".
void K_TestD3D9SetJournal(bool on);
std::vector<std::string> K_TestD3D9TakeJournal();  // the entries so far; the journal is emptied

// Band threads of later draws (0: from the processor count, 1: the calling thread only).
void K_TestD3D9SetBandThreads(unsigned count);

// Whether resources of 2 MB or more made later get memory mapped on its own with large pages (true, the default) or
// come from the heap as small ones do.
void K_TestD3D9SetLargePages(bool on);
