// A model's Bullet world dismantled: a real world whose objects record their own destruction, so that the order,
// the cleared pointers and the absence of leaks (the sanitizer's leak check) can be seen.
#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btGhostObject.h>

#include <memory>
#include <string>
#include <vector>

#include "ModelFixture.h"

namespace {

// Every recording destructor below appends its name here, so a test can compare the exact order of
// destruction. The vector is global and outlives each test, which is why MakePhysicsModel clears
// it once building is done.
std::vector<std::string> destroyed;

// A sphere of radius 1. In the expected orders, shapes go only after every body, in rising index.
struct RecordingShape : btSphereShape {
  explicit RecordingShape(std::string name) : btSphereShape(1), name_(std::move(name)) {}
  ~RecordingShape() override { destroyed.push_back(name_); }
  std::string name_;
};
// In the expected orders, each motion state's name comes just before its body's.
struct RecordingMotionState : btDefaultMotionState {
  explicit RecordingMotionState(std::string name) : name_(std::move(name)) {}
  ~RecordingMotionState() override { destroyed.push_back(name_); }
  std::string name_;
};
// A body of mass 1. Its destructor's check needs the world to have removed it first, because
// adding it to the world gives it a broadphase handle.
struct RecordingBody : btRigidBody {
  RecordingBody(std::string name, btMotionState* state, btCollisionShape* shape)
      : btRigidBody(1, state, shape), name_(std::move(name)) {}
  ~RecordingBody() override {
    // A body is never deleted while the world holds it, nor after its shape.
    EXPECT_EQ(nullptr, getBroadphaseHandle()) << name_;
    destroyed.push_back(name_);
  }
  std::string name_;
};
struct RecordingObject : btCollisionObject {
  explicit RecordingObject(std::string name) : name_(std::move(name)) {}
  ~RecordingObject() override { destroyed.push_back(name_); }
  std::string name_;
};
// Joins body a at its origin to body b at (0, 1, 0). Each joint's constraint joins bodies 0 and 1.
struct RecordingConstraint : btPoint2PointConstraint {
  RecordingConstraint(std::string name, btRigidBody& a, btRigidBody& b)
      : btPoint2PointConstraint(a, b, btVector3(0, 0, 0), btVector3(0, 1, 0)), name_(std::move(name)) {}
  ~RecordingConstraint() override { destroyed.push_back(name_); }
  std::string name_;
};
// These five destructors and the pair callback's log fixed names. The expected teardown ends with
// "further", "world", "solver", "broadphase", "dispatcher", "configuration".
struct RecordingWorld : btDiscreteDynamicsWorld {
  using btDiscreteDynamicsWorld::btDiscreteDynamicsWorld;
  ~RecordingWorld() override { destroyed.push_back("world"); }
};
struct RecordingSolver : btSequentialImpulseConstraintSolver {
  ~RecordingSolver() override { destroyed.push_back("solver"); }
};
struct RecordingBroadphase : btDbvtBroadphase {
  ~RecordingBroadphase() override { destroyed.push_back("broadphase"); }
};
struct RecordingDispatcher : btCollisionDispatcher {
  using btCollisionDispatcher::btCollisionDispatcher;
  ~RecordingDispatcher() override { destroyed.push_back("dispatcher"); }
};
struct RecordingConfiguration : btDefaultCollisionConfiguration {
  ~RecordingConfiguration() override { destroyed.push_back("configuration"); }
};
// Logged as "further" after the world field it is stored in. It is installed as the overlapping
// pair cache's internal ghost pair callback.
struct RecordingPairCallback : btGhostPairCallback {
  ~RecordingPairCallback() override { destroyed.push_back("further"); }
};

class ModelPhysicsTest : public ModelFixture {
 protected:
  // A model whose base has `bodies` rigid bodies and `joints` joints, with a world built as physics set-up would.
  int MakePhysicsModel(int bodies, int joints, bool world) {
    base_ = MakeBase({{0, 0, 1, 4, 6, 0, false}});
    // The counts are set straight on the base record. The teardown reads them to know how many
    // bodies and joints the instance has.
    Base(base_)->RigidBodyCount = bodies;
    Base(base_)->JointCount = joints;
    const int model = MakeInstance(base_);
    ModelHandleRecord* m = Model(model);
    ModelPhysicsWorld& w = m->Physics;
    if (world) {
      // The dispatcher is built from the configuration, and the world from the dispatcher,
      // broadphase, solver and configuration. So they are created before it and, in the expected
      // order, deleted after it.
      w.Configuration = new RecordingConfiguration;
      w.Dispatcher = new RecordingDispatcher(w.Configuration);
      w.Broadphase = new RecordingBroadphase;
      w.Solver = new RecordingSolver;
      w.World = new RecordingWorld(w.Dispatcher, w.Broadphase, w.Solver, w.Configuration);
      w.Further = new RecordingPairCallback;
      w.Broadphase->getOverlappingPairCache()->setInternalGhostPairCallback(w.Further);
    }
    for (int i = 0; i < bodies; ++i) {
      const std::string n = std::to_string(i);
      RigidBodyPhysics& p = m->RigidBodies[i].Physics;
      p.Shape = new RecordingShape("shape " + n);
      p.Body = new RecordingBody("body " + n, new RecordingMotionState("motion " + n), p.Shape);
      // A rigid body's Further is the body itself, so the teardown must clear both pointers
      // without deleting the body twice.
      p.Further = p.Body;
      if (world) w.World->addRigidBody(p.Body);
    }
    // Constraints are made only when there are at least two bodies. With `world` false they stay
    // outside any world, and their joints are their only owners.
    for (int i = 0; i < joints && bodies >= 2; ++i) {
      m->Joints[i].Physics.Constraint = new RecordingConstraint("constraint " + std::to_string(i),
                                                                *m->RigidBodies[0].Physics.Body,
                                                                *m->RigidBodies[1].Physics.Body);
      if (world) w.World->addConstraint(m->Joints[i].Physics.Constraint);
    }
    // Clearing here drops names left by an earlier test.
    destroyed.clear();
    return model;
  }

  static void ExpectAllCleared(const ModelHandleRecord* m, int bodies, int joints) {
    for (int i = 0; i < bodies; ++i) {
      EXPECT_EQ(nullptr, m->RigidBodies[i].Physics.Shape);
      EXPECT_EQ(nullptr, m->RigidBodies[i].Physics.Body);
      EXPECT_EQ(nullptr, m->RigidBodies[i].Physics.Further);
    }
    for (int i = 0; i < joints; ++i) EXPECT_EQ(nullptr, m->Joints[i].Physics.Constraint);
    const ModelPhysicsWorld& w = m->Physics;
    EXPECT_TRUE(w.Configuration == nullptr && w.Dispatcher == nullptr && w.Broadphase == nullptr &&
                w.Solver == nullptr && w.World == nullptr && w.Further == nullptr);
  }

  int base_ = -1;
};

TEST_F(ModelPhysicsTest, TheWorldIsEmptiedBeforeShapesAndPartsGo) {
  const int model = MakePhysicsModel(2, 3, true);
  ModelHandleRecord* m = Model(model);
  EXPECT_EQ(0, ReleaseModelPhysics(m));
  // Constraints go in falling joint index, then bodies in falling index. Each body's motion state
  // goes before it, then the shapes, and last the world's six parts.
  const std::vector<std::string> order = {
      "constraint 2", "constraint 1", "constraint 0", "motion 1",   "body 1",       "motion 0",  "body 0",
      "shape 0",      "shape 1",      "further",      "world",      "solver",       "broadphase", "dispatcher",
      "configuration"};
  EXPECT_EQ(order, destroyed);
  ExpectAllCleared(m, 2, 3);
  // A second call finds no world and changes nothing.
  destroyed.clear();
  EXPECT_EQ(0, ReleaseModelPhysics(m));
  EXPECT_TRUE(destroyed.empty());
  // A world already emptied by the teardown gives -1 here and deletes nothing.
  EXPECT_EQ(-1, ReleasePhysicsWorld(&m->Physics));
}

TEST_F(ModelPhysicsTest, AModelDeletedWithItsWorldLeavesNothing) {
  const int model = MakePhysicsModel(3, 2, true);
  EXPECT_EQ(0, DeleteHandle(model));
  // Two constraints, three motion states, bodies and shapes, six parts of the world.
  EXPECT_EQ(17u, destroyed.size());
  EXPECT_EQ("configuration", destroyed.back());
}

TEST_F(ModelPhysicsTest, WithoutAWorldShapesAndJointConstraintsStillGo) {
  const int model = MakePhysicsModel(2, 1, false);
  ModelHandleRecord* m = Model(model);
  // Nothing else owns bodies that no world holds.
  std::unique_ptr<btRigidBody> bodies[2] = {std::unique_ptr<btRigidBody>(m->RigidBodies[0].Physics.Body),
                                            std::unique_ptr<btRigidBody>(m->RigidBodies[1].Physics.Body)};
  // The motion states are taken too. With no world, the teardown deletes neither bodies nor
  // states, as the expected list below shows.
  std::unique_ptr<btMotionState> states[2] = {std::unique_ptr<btMotionState>(bodies[0]->getMotionState()),
                                              std::unique_ptr<btMotionState>(bodies[1]->getMotionState())};
  // Without a world this returns -1 and destroys nothing.
  EXPECT_EQ(-1, ReleasePhysicsWorld(&m->Physics));
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(0, ReleaseModelPhysics(m));
  EXPECT_EQ((std::vector<std::string>{"constraint 0", "shape 0", "shape 1"}), destroyed);
  ExpectAllCleared(m, 2, 1);
}

TEST_F(ModelPhysicsTest, AnObjectThatIsNoRigidBodyAndAConstraintOutsideTheWorld) {
  const int model = MakePhysicsModel(2, 2, true);
  ModelHandleRecord* m = Model(model);
  // The ghost borrows shape 0, so nothing records its own shape. It is deleted after the
  // constraints and before the bodies, although it is no rigid body.
  btCollisionObject* ghost = new RecordingObject("ghost");
  ghost->setCollisionShape(m->RigidBodies[0].Physics.Shape);
  m->Physics.World->addCollisionObject(ghost);
  // Joint 1's constraint was taken out of the world again: its joint is its only owner.
  m->Physics.World->removeConstraint(m->Joints[1].Physics.Constraint);
  destroyed.clear();
  EXPECT_EQ(0, ReleaseModelPhysics(m));
  // Constraint 1, held by no world, is still deleted, and first of all.
  const std::vector<std::string> order = {"constraint 1", "constraint 0", "ghost",   "motion 1",   "body 1",
                                          "motion 0",     "body 0",       "shape 0", "shape 1",    "further",
                                          "world",        "solver",       "broadphase", "dispatcher", "configuration"};
  EXPECT_EQ(order, destroyed);
  ExpectAllCleared(m, 2, 2);
}

TEST_F(ModelPhysicsTest, ABaseWithoutRigidBodiesSkipsTheTeardown) {
  const int model = MakePhysicsModel(0, 0, true);
  // The world's pointers are copied out before the delete. A base with no rigid bodies leaves the
  // world untouched, so the test must release it itself.
  ModelPhysicsWorld world = Model(model)->Physics;
  EXPECT_EQ(0, DeleteHandle(model));
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(0, ReleasePhysicsWorld(&world));
  // The six parts of the world: pair callback, world, solver, broadphase, dispatcher,
  // configuration.
  EXPECT_EQ(6u, destroyed.size());
}

}  // namespace
