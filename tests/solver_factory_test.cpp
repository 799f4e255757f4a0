/*
 * Checks the solver factory: a registered name yields a solver of that type, the names are listed
 * sorted, and an unknown or repeated name stops the program. Two stub types are registered at load
 * time for float and double, and a third name for float alone, so the tests can tell the two
 * registries apart. The registries last for the whole process, so every test sees these names
 * beside whatever else is registered.
 */
#include "kessra/solver_factory.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/solver.hpp"

namespace kessra {
namespace {

// A solver type that only tells its name.
template <typename Dtype>
class NamedSolver : public Solver<Dtype> {
 public:
  NamedSolver(const SolverParameter& param, const char* name)
      : Solver<Dtype>(param), name_(name) {}
  const char* type() const override { return name_; }

 protected:
  void ApplyUpdate() override {}
  void SnapshotSolverState(const string&) override {}
  void RestoreSolverStateFromHDF5(const string&) override {}
  void RestoreSolverStateFromBinaryProto(const string&) override {}

 private:
  // Kept as a bare pointer, so the text must outlive the solver; the creators pass string
  // literals, which last for the whole run.
  const char* name_;
};

template <typename Dtype>
Solver<Dtype>* Creator_FactoryTestAlpha(const SolverParameter& param) {
  return new NamedSolver<Dtype>(param, "FactoryTestAlpha");
}
template <typename Dtype>
Solver<Dtype>* Creator_FactoryTestBeta(const SolverParameter& param) {
  return new NamedSolver<Dtype>(param, "FactoryTestBeta");
}

REGISTER_SOLVER_CREATOR(FactoryTestAlpha, Creator_FactoryTestAlpha);
REGISTER_SOLVER_CREATOR(FactoryTestBeta, Creator_FactoryTestBeta);
// Known to the float registry only.
const bool kFloatOnlyRegistered = [] {
  SolverRegistry<float>::AddCreator("FactoryTestFloatOnly",
                                    Creator_FactoryTestAlpha<float>);
  return true;
}();

SolverParameter Description(const string& type) {
  SolverParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      "net_param { name: 'empty' } base_lr: 0.1 lr_policy: 'fixed'", &param));
  param.set_type(type);
  return param;
}

TEST(SolverRegistryTest, CreatesTheTypeThatTheDescriptionNames) {
  for (const string type : {"FactoryTestAlpha", "FactoryTestBeta"}) {
    std::unique_ptr<Solver<float> > single(
        SolverRegistry<float>::CreateSolver(Description(type)));
    EXPECT_EQ(string(single->type()), type);
    EXPECT_EQ(single->net()->name(), "empty");
    std::unique_ptr<Solver<double> > twin(
        SolverRegistry<double>::CreateSolver(Description(type)));
    EXPECT_EQ(string(twin->type()), type);
  }
}

TEST(SolverRegistryTest, ListsTheNamesInByteOrder) {
  const string list = SolverRegistry<float>::SolverTypeListString();
  vector<string> names;
  size_t start = 0;
  while (true) {
    const size_t end = list.find(", ", start);
    // For the last name end is npos and substr cuts the huge length to what is left: in "A, B" the
    // first round takes "A" and moves start to 3, the second takes "B".
    names.push_back(list.substr(start, end - start));
    if (end == string::npos) break;
    start = end + 2;
  }
  for (size_t i = 1; i < names.size(); ++i) {
    // Strictly less, so a name that is listed twice fails as well.
    EXPECT_LT(names[i - 1], names[i]) << list;
  }
  // Holds only while no other registered name sorts between these three.
  EXPECT_NE(list.find("FactoryTestAlpha, FactoryTestBeta, "
                      "FactoryTestFloatOnly"),
            string::npos)
      << list;
  EXPECT_EQ(SolverRegistry<double>::SolverTypeListString().find(
                "FactoryTestFloatOnly"),
            string::npos);
}

TEST(SolverRegistryTest, UnknownTypeStopsWithTheKnownTypes) {
  // Names are compared exactly: case matters.
  for (const string type : {"factorytestalpha", "FactoryTestAlpha ", ""}) {
    // The quotes make the trailing space and the empty name visible in a failure message.
    SCOPED_TRACE("'" + type + "'");
    // The optional groups in the pattern allow for other registered types on either side of the
    // three.
    EXPECT_DEATH(
        SolverRegistry<float>::CreateSolver(Description(type)),
        "Check failed: registry.count\\(type\\) == 1 \\(0 vs. 1\\) Unknown "
        "solver type: " +
            type +
            " \\(known types: (.*, )?FactoryTestAlpha, FactoryTestBeta, "
            "FactoryTestFloatOnly(, .*)?\\)");
  }
  EXPECT_DEATH(
      SolverRegistry<double>::CreateSolver(Description("FactoryTestFloatOnly")),
      "Unknown solver type: FactoryTestFloatOnly \\(known types: ");
}

TEST(SolverRegistryTest, UnknownTypeInThrowingModeChangesNothing) {
  const string before = SolverRegistry<float>::SolverTypeListString();
  {
    ScopedThrowingChecks throwing;
    EXPECT_THROW(SolverRegistry<float>::CreateSolver(Description("nope")),
                 CheckError);
  }
  EXPECT_EQ(SolverRegistry<float>::SolverTypeListString(), before);
}

TEST(SolverRegistryTest, SecondRegistrationOfANameStops) {
  // The death test runs in a child process, so the name keeps its first creator in this one.
  EXPECT_DEATH(SolverRegistry<float>::AddCreator(
                   "FactoryTestAlpha", Creator_FactoryTestBeta<float>),
               "Check failed: registry.count\\(type\\) == 0 \\(1 vs. 0\\) "
               "Solver type FactoryTestAlpha already registered.");
}

}  // namespace
}  // namespace kessra
