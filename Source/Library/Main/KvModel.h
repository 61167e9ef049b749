// 3D models: model bases (handle type 13) and their instances (type 14), their shared and per-instance vertex
// buffers on the Direct3D device, their textures and their physics worlds. Nothing in this engine loads a model:
// these are the calls engine start-up, shut-down and graphics make, and the operations on whatever records a
// loader fills (see KvModelInternal.h).
#pragma once

int InitializeModelManager();         // 0; registers the two handle types only while Direct3D is in use
int TerminateModelManager();          // 0; deletes every model, then every base, and ends both types
int DeleteAllModels();                // the handle manager's result for type 14
int DeleteAllModelBases();            // the handle manager's result for type 13 (bases with instances stay)
int ReleaseAllModelVertexBuffers();   // 0; every base's and every model's device buffers released
int SetupAllModelVertexBuffers(int fromLoaderThread);  // 0, -1 when the model base type is not registered
int RestoreModelTextures();           // 0, -1 when the model base type is not registered
