// The model module's records, for its own files and for the code that fills them (a loader, the tests).
//
// A model base (handle type 13) holds the shared data of one loaded model and is reference-counted: its own
// handle counts once and every instance that refers to it once more. A model (handle type 14) is one instance of
// a base. The records list the fields this module uses in their order; the counts a loader must also give (the
// vertex records of a mesh, the vector records of a frame) let every index be checked before use.
#pragma once

#include <cstdint>

#include "Library/Main/KvBaseImage.h"
#include "Library/Main/KvHandle.h"
#include "Platform/Graphics/KDirect3D9.h"

class btCollisionShape;
class btRigidBody;
class btTypedConstraint;
class btCollisionConfiguration;
class btDispatcher;
class btBroadphaseInterface;
class btConstraintSolver;
class btDynamicsWorld;
class btOverlappingPairCallback;

inline constexpr int kModelBaseHandleType = 13;
inline constexpr int kModelHandleType = 14;
inline constexpr int kModelHandleLimit = 0x8000;
inline constexpr int kModelSineTableSize = 65536;

// Packing: 18 x list type + 9 x extra-vectors flag + texture-coordinate sets gives one of 54 groups; a block of a
// group holds fewer than these many indices and vertices (a single larger list gets a block of its own).
inline constexpr int kModelLayoutGroupCount = 54;
inline constexpr int kModelBlockIndexLimit = 0xC0000;
inline constexpr int kModelBlockVertexLimit = 0x60000;
inline constexpr int kModelMaxTexCoordSets = 8;
// A list's indices are 16-bit and count from its first vertex.
inline constexpr int kModelListVertexLimit = 0x10000;
// Bone indices are stored times 3 in one byte.
inline constexpr int kModelBoneIndexLimit = 86;

struct ModelMesh;
struct ModelTriangleList;
struct ModelHandleRecord;

// ---------------------------------------------------------------------------------------------------------------
// Shared data of a base

// One shared buffer pair of a layout group, from the engine allocator.
struct ModelVertexBufferBlock {
  K_IDirect3DVertexBuffer9* VertexBuffer;
  K_IDirect3DIndexBuffer9* IndexBuffer;
  int VertexCount;
  int IndexCount;
  void* VertexData;  // while locked
  void* IndexData;
  K_DWORD Fvf;
  int Stride;  // bytes per vertex
  ModelVertexBufferBlock* Next;
  ModelVertexBufferBlock* Previous;
};

// Normal, second and third vector of a vertex, indexed from the mesh vertex records.
struct ModelVertexVectors {
  float Normal[3];
  float Second[3];
  float Third[3];
};

struct ModelFrame {
  int MeshCount;
  ModelMesh* FirstMesh;
  ModelVertexVectors* Vectors;
  int VectorsOwned;
  int HasMeshes;
  int VectorCount;  // records in Vectors
};

// The record a mesh takes its extra-vectors flag from (non-zero: the layouts with a second and third vector).
struct ModelMeshMaterial {
  int ExtraVectors;
};

// A mesh vertex record, VertexStride bytes: a 32-bit field not read here, the vector index, the diffuse and
// specular colours, a 32-bit field not read here, then u and v of each texture-coordinate set.
inline constexpr int kModelMeshVertexVectorOffset = 4;
inline constexpr int kModelMeshVertexDiffuseOffset = 8;
inline constexpr int kModelMeshVertexSpecularOffset = 12;
inline constexpr int kModelMeshVertexTexCoordOffset = 20;

struct ModelMesh {
  ModelFrame* Frame;
  ModelMeshMaterial* Material;
  int ListCount;
  ModelTriangleList* FirstList;
  std::uint8_t PerInstanceBuffers;
  int TexCoordSets;  // 0 to 8
  int VertexStride;
  std::uint8_t* Vertices;
  int VerticesOwned;
  int VertexCount;  // records in Vertices
};

// List types; lists of any other type are not packed.
inline constexpr int kModelListRigid = 0;
inline constexpr int kModelListFourBones = 1;
inline constexpr int kModelListEightBones = 2;

// The position records of a list begin at the first 16-byte boundary at or after Positions, one every 32, 48 or
// 64 bytes for types 0, 1 and 2: type 0 a position; type 1 four weights, the position and four bone indices
// (bytes 28..31); type 2 eight weights, four bone indices (32..35), the position (36..47) and four more bone
// indices (48..51).
struct ModelTriangleList {
  ModelMesh* Mesh;
  std::uint16_t Type;
  int VertexCount;
  int* VertexIndices;  // mesh vertex record of each list vertex
  int VertexIndicesOwned;
  void* OwnedBlocks[2];
  std::uint8_t* Positions;
  int PositionsOwned;
  std::uint16_t FirstRunCount;
  std::uint16_t* FirstRun;
  std::uint16_t SecondRunCount;
  std::uint16_t* SecondRun;
  ModelVertexBufferBlock* Block;
  int VertexStart;
  int IndexStart;
};

struct ModelTexture {
  int Block1Owned;
  void* Block1;
  int Block2Owned;
  void* Block2;
  void* AlphaFile;  // an image file in memory, from the engine allocator; NULL when none
  int AlphaFileSize;
  int Block3Owned;
  void* Block3;
  void* ColorFile;
  int ColorFileSize;
  int Bump;
  float BumpScale;
  int Graphic;
};

struct ModelOwnedBlockRecord {
  void* Block;
  int Owned;
};

struct ModelInUseBlocksRecord {
  int InUse;
  void* Blocks[2];
};

struct ModelChainBlock {
  ModelChainBlock* Next;
};

struct ModelBaseHandleRecord {
  HandleRecordHeader Header;
  void* OwnedBlock;  // freed last
  int InstanceCount;
  ModelHandleRecord* LastInstance;
  ModelHandleRecord* FirstInstance;
  int ReferenceCount;
  int FrameCount;
  ModelFrame* Frames;
  int TextureCount;
  ModelTexture* Textures;
  int TexturesOwned;
  int MeshCount;
  ModelMesh* Meshes;
  int BlockRecordCount;
  ModelOwnedBlockRecord* BlockRecords;
  int RigidBodyCount;
  int JointCount;
  int ListCount;
  ModelTriangleList* Lists;
  void* SharedBlock;
  int ClearedWords[9];
  int InUseRecordCount;
  ModelInUseBlocksRecord* InUseRecords;
  // Packing state.
  int TotalBlockCount;
  int SetUp;
  int GroupBlockCount[kModelLayoutGroupCount];
  ModelVertexBufferBlock* GroupHead[kModelLayoutGroupCount];
  ModelVertexBufferBlock* GroupTail[kModelLayoutGroupCount];
  int SetupValue;
  ModelChainBlock* Chain;
  // Set once the base's own handle was deleted: its own reference is dropped once only.
  int OwnReferenceDropped;
};

// ---------------------------------------------------------------------------------------------------------------
// Per-instance data

struct ModelTextureOverride {
  void* Block1;
  void* Block2;
  void* AlphaFile;
  int AlphaFileSize;
  void* Block3;
  void* Block4;
  void* ColorFile;
  int ColorFileSize;
  int Bump;
  float BumpScale;
  int InUse;
  int Graphic;
};

// A frame block list: a block whose Chain refers to a chain node (usually FirstNode, inside the block); every
// node after that one is an allocation of its own.
struct ModelFrameBlockList {
  ModelChainBlock* Chain;
  ModelChainBlock FirstNode;
};

// The drawing code's state of one list: its first field leads to the record with the update flag.
struct ModelListUpdateState {
  std::uint8_t Update;
};
struct ModelListState {
  ModelListUpdateState* Update;
};

struct ModelListBuffer {
  ModelListState* State;
  K_IDirect3DVertexBuffer9* Buffer;  // the instance's own dynamic buffer for the list
};

struct ModelMeshState {
  ModelListBuffer* FirstListBuffer;
};

struct ModelFrameState {
  void* Cached[4];
  ModelFrameBlockList* BlockList;
  ModelMeshState* MeshStates;
};

struct ModelAttachSlot {
  std::uint8_t InUse;
  void* Block;
};

struct ModelAttachFrameEntry {
  std::uint8_t InUse;
  int Value;
};

struct RigidBodyPhysics {
  btCollisionShape* Shape;  // owned
  btRigidBody* Body;        // the world's
  int Reserved[2];
  void* Further;
};
struct ModelRigidBody {
  RigidBodyPhysics Physics;
};

struct JointPhysics {
  btTypedConstraint* Constraint;  // the world's, when the world holds it
};
struct ModelJoint {
  JointPhysics Physics;
};

struct ModelPhysicsWorld {
  btCollisionConfiguration* Configuration;
  btDispatcher* Dispatcher;
  btBroadphaseInterface* Broadphase;
  btConstraintSolver* Solver;
  btDynamicsWorld* World;
  btOverlappingPairCallback* Further;
};

struct ModelHandleRecord {
  HandleRecordHeader Header;
  void* OwnedBlock;  // freed last
  ModelHandleRecord* Previous;
  ModelHandleRecord* Next;
  int BaseHandle;
  ModelBaseHandleRecord* Base;  // NULL when the instance has no base
  std::uint8_t AttachFlagA;
  ModelFrameState* FrameStates;  // one per frame of the base
  std::uint8_t OwnBuffers;
  ModelRigidBody* RigidBodies;
  ModelJoint* Joints;
  ModelListBuffer* ListBuffers;  // one per triangle list of the base
  ModelTextureOverride* Overrides;
  int OverridesOwned;
  void* Cached[4];
  ModelFrameBlockList* BlockList;
  int AttachSlotsInUse;
  int AttachSlotCount;
  ModelAttachSlot* AttachSlots;
  ModelAttachFrameEntry* AttachFrames;  // per frame, one entry per slot
  std::uint8_t AttachFlagB;
  ModelPhysicsWorld Physics;
};

// ---------------------------------------------------------------------------------------------------------------
// Module state

struct ModelModuleState {
  std::uint8_t Initialized;
  float SineTable[kModelSineTableSize];
  float DefaultAngle;
  int Settings[9];
  int DefaultTextures[4];  // white, black, four-step ramp, smooth ramp; -1 when absent
  void* WorkBuffer;
  int WorkBufferSize;
};
extern ModelModuleState ModelModule;

// The records of live handles, or NULL (a stale or foreign handle, or one with a pending asynchronous load).
ModelBaseHandleRecord* LookUpModelBase(int handle);
ModelHandleRecord* LookUpModel(int handle, int allowPendingLoads);

// Handles and lifetimes
int ReleaseModelBaseHandleRecord(HandleRecordHeader* record);  // 1 keeps the record, 0 released
int ReleaseModelHandleRecord(HandleRecordHeader* record);      // 0
int ReleaseModelAttachSlot(int model, int slot);               // 0, -1
int FreeModelFrameList(int model, int frame);                  // frame -1: the whole model; 0, -1

// Vertex-buffer packing
int ModelLayoutGroup(const ModelTriangleList& list);  // 0..53, -1 for a list that is not packed
int ModelLayoutStride(int group);
K_DWORD ModelLayoutFvf(int group);
int SetupModelBaseVertexBuffers(int base, int value, int fromLoaderThread);  // 0, -1
int SetupModelInstanceVertexBuffers(int model, int fromLoaderThread);        // 0, -1
int ReleaseModelBaseVertexBuffers(int base);                                  // 0, -1
int ReleaseModelInstanceVertexBuffers(int model);                             // 0, -1

// Textures
int CreateModelTextureColorBaseImage(BaseImage* colorImage, BaseImage* alphaImage, const void* colorFile,
                                     int colorFileSize, const void* alphaFile, int alphaFileSize, int bump,
                                     float bumpScale, int turn);  // 0, -1 after a log line
int CreateGreyRampTexture(int graphic);                           // the handle, -1
// The embedded TGA pictures of default textures 0 to 2.
const std::uint8_t* ModelDefaultTexturePicture(int index, int* size);

// Physics
int ReleaseModelPhysics(ModelHandleRecord* model);       // 0
int ReleaseRigidBodyPhysics(RigidBodyPhysics* physics);  // 0
int ReleaseJointPhysics(JointPhysics* physics);          // 0
int ReleasePhysicsWorld(ModelPhysicsWorld* world);       // 0, -1 without a dynamics world
