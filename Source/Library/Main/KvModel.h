// 3D models: the calls engine start-up, shut-down and graphics make. Nothing in this engine creates a model.
#pragma once

int InitializeModelManager();         // 0
int TerminateModelManager();          // 0
int DeleteAllModels();                // 0
int DeleteAllModelBases();            // 0
int ReleaseAllModelVertexBuffers();   // 0
int SetupAllModelVertexBuffers(int);  // 0, -1 when the model manager is not up
void RestoreModelTextures();
