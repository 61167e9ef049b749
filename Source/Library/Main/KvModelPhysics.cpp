// Model physics teardown: a model's Bullet world dismantled when the model is deleted. The world owns its
// constraints, rigid bodies and their motion states; the model's rigid-body entries own the collision shapes; the
// model owns the six objects the world was built from. Every Bullet object goes through its virtual destructor.
//
// Dependencies: Bullet (single precision), the model records (KvModelInternal).
#include <btBulletDynamicsCommon.h>

#include "Library/Main/KvModelInternal.h"

namespace {

template <typename T>
void DeleteAndClear(T*& object) {
  delete object;
  object = nullptr;
}

bool WorldHoldsConstraint(btDynamicsWorld* world, const btTypedConstraint* constraint) {
  for (int i = 0; world != nullptr && i < world->getNumConstraints(); ++i)
    if (world->getConstraint(i) == constraint) return true;
  return false;
}

// Constraints from the last to the first, then the collision objects from the last to the first: each rigid
// body's motion state before the body.
void EmptyPhysicsWorld(btDynamicsWorld* world) {
  for (int i = world->getNumConstraints() - 1; i >= 0; --i) {
    btTypedConstraint* constraint = world->getConstraint(i);
    world->removeConstraint(constraint);
    delete constraint;
  }
  btCollisionObjectArray& objects = world->getCollisionObjectArray();
  for (int i = world->getNumCollisionObjects() - 1; i >= 0; --i) {
    btCollisionObject* object = objects[i];
    btRigidBody* body = btRigidBody::upcast(object);
    if (body != nullptr && body->getMotionState() != nullptr) {
      delete body->getMotionState();
      body->setMotionState(nullptr);
    }
    world->removeCollisionObject(object);
    delete object;
  }
}

}  // namespace

int ReleaseModelPhysics(ModelHandleRecord* model) {
  const ModelBaseHandleRecord* base = model->Base;
  btDynamicsWorld* world = model->Physics.World;
  const int bodies = model->RigidBodies != nullptr ? base->RigidBodyCount : 0;
  const int joints = model->Joints != nullptr ? base->JointCount : 0;
  // A joint's constraint that is not in the world has no other owner.
  for (int i = 0; i < joints; ++i) {
    btTypedConstraint*& constraint = model->Joints[i].Physics.Constraint;
    if (constraint != nullptr && !WorldHoldsConstraint(world, constraint)) DeleteAndClear(constraint);
  }
  // The bodies leave the world before their shapes go: a body in the world still reaches its shape.
  if (world != nullptr) EmptyPhysicsWorld(world);
  for (int i = 0; i < bodies; ++i) ReleaseRigidBodyPhysics(&model->RigidBodies[i].Physics);
  for (int i = 0; i < joints; ++i) ReleaseJointPhysics(&model->Joints[i].Physics);
  ReleasePhysicsWorld(&model->Physics);
  return 0;
}

int ReleaseRigidBodyPhysics(RigidBodyPhysics* physics) {
  DeleteAndClear(physics->Shape);
  physics->Body = nullptr;
  physics->Further = nullptr;
  return 0;
}

int ReleaseJointPhysics(JointPhysics* physics) {
  physics->Constraint = nullptr;
  return 0;
}

int ReleasePhysicsWorld(ModelPhysicsWorld* world) {
  if (world->World == nullptr) return -1;
  EmptyPhysicsWorld(world->World);
  DeleteAndClear(world->Further);
  DeleteAndClear(world->World);
  DeleteAndClear(world->Solver);
  DeleteAndClear(world->Broadphase);
  DeleteAndClear(world->Dispatcher);
  DeleteAndClear(world->Configuration);
  return 0;
}
