/*
 * Checks how layer types are listed, created and refused, using five types added here beside the
 * ones the framework registers. The additions run during static initialisation, so they are in
 * place before the first test and stay for the whole process. Tests therefore compare against the
 * list as read at run time, not against a fixed text. Expected aborts happen in a child process
 * and expected exceptions are caught in this one, where the last test can check that the registry
 * was left unchanged.
 */
#include "kessra/layer_factory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/layer.hpp"
#include "kessra/util/check.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Registered types of this test binary; the names probe the byte order of
// the list: upper case, then '_', then lower case.
template <typename Dtype>
class RegistryTestLayer : public Layer<Dtype> {
 public:
  explicit RegistryTestLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  // Empty, as are the passes below: these layers are created and asked for their type, but not set
  // up or run.
  void Reshape(const vector<Blob<Dtype>*>&,
               const vector<Blob<Dtype>*>&) override {}
  const char* type() const override { return "RegistryTest"; }

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>&,
                   const vector<Blob<Dtype>*>&) override {}
  void Backward_cpu(const vector<Blob<Dtype>*>&, const vector<bool>&,
                    const vector<Blob<Dtype>*>&) override {}
};

// Inherits the constructor and changes only the reported name, which lets a test tell which
// creator made a layer.
template <typename Dtype>
class RegistryTestZetaLayer : public RegistryTestLayer<Dtype> {
 public:
  using RegistryTestLayer<Dtype>::RegistryTestLayer;
  const char* type() const override { return "RegistryTestZeta"; }
};

template <typename Dtype>
class RegistryTestAlphaLayer : public RegistryTestLayer<Dtype> {
 public:
  using RegistryTestLayer<Dtype>::RegistryTestLayer;
  const char* type() const override { return "RegistryTestAlpha"; }
};

// In ASCII '_' (0x5F) lies between 'Z' (0x5A) and 'a' (0x61), so this name sorts after
// RegistryTestZeta.
template <typename Dtype>
class RegistryTest_lowerLayer : public RegistryTestLayer<Dtype> {
 public:
  using RegistryTestLayer<Dtype>::RegistryTestLayer;
  const char* type() const override { return "RegistryTest_lower"; }
};

// Differs from the base's name only in the case of its first letter; 'r' (0x72) follows 'S'
// (0x53), which puts it after Split in the list.
template <typename Dtype>
class registryTestLayer : public RegistryTestLayer<Dtype> {
 public:
  using RegistryTestLayer<Dtype>::RegistryTestLayer;
  const char* type() const override { return "registryTest"; }
};

// Zeta is registered before Alpha on purpose of the order test: a list that kept the order of
// registration would fail it.
REGISTER_LAYER_CLASS(RegistryTestZeta);
REGISTER_LAYER_CLASS(RegistryTestAlpha);
REGISTER_LAYER_CLASS(RegistryTest_lower);
REGISTER_LAYER_CLASS(registryTest);

// Makes the base probe under whatever name it is registered, so a layer made by it reports
// RegistryTest and not the requested name.
template <typename Dtype>
shared_ptr<Layer<Dtype>> CreateFloatOnly(const LayerParameter& param) {
  return shared_ptr<Layer<Dtype>>(new RegistryTestLayer<Dtype>(param));
}

// Known to the float registry only.
const bool kFloatOnlyRegistered = [] {
  // Added to one registry directly, because the macro above registers a class for float and double
  // alike.
  LayerRegistry<float>::AddCreator("RegistryTestFloatOnly",
                                   CreateFloatOnly<float>);
  // The lambda runs for its side effect; the returned value gives the constant something for the
  // listing test to assert.
  return true;
}();

// Cuts the list at each ", ": "A, B" gives A and B. An empty list gives one empty name, and a
// trailing separator gives an empty last name, so a malformed list shows up in the result.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  // Equality is allowed because start can land on the end after a trailing separator; substr at
  // exactly size() returns an empty string and does not throw.
  while (start <= list.size()) {
    const std::string::size_type end = list.find(", ", start);
    if (end == std::string::npos) {
      names.push_back(list.substr(start));
      break;
    }
    names.push_back(list.substr(start, end - start));
    start = end + 2;
  }
  return names;
}

using test::Literal;

LayerParameter Param(const std::string& name, const std::string& type) {
  LayerParameter param;
  param.set_name(name);
  param.set_type(type);
  return param;
}

TEST(LayerRegistryTest, ListsTheTypesInByteOrder) {
  ASSERT_TRUE(kFloatOnlyRegistered);
  const std::vector<std::string> names =
      SplitList(LayerRegistry<float>::LayerTypeListString());
  // std::string compares its characters as unsigned bytes, so this is byte order whatever the
  // locale.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Equal names are neighbours in a sorted list, so finding no equal pair next to each other rules
  // out duplicates.
  EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
  // A missing name gets position names.size(), which the ASSERT_LT below turns into a failure
  // before the order is compared.
  auto position = [&names](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Only the relative order is fixed; other registered types may stand between these names.
  const std::vector<std::string> expected_order = {"RegistryTestAlpha",
                                                   "RegistryTestFloatOnly",
                                                   "RegistryTestZeta",
                                                   "RegistryTest_lower",
                                                   "Split",
                                                   "registryTest"};
  for (size_t i = 0; i < expected_order.size(); ++i) {
    SCOPED_TRACE(expected_order[i]);
    ASSERT_LT(position(expected_order[i]), static_cast<long>(names.size()));
    if (i > 0) {
      EXPECT_LT(position(expected_order[i - 1]), position(expected_order[i]));
    }
  }
}

TEST(LayerRegistryTest, FloatAndDoubleRegistriesAreSeparate) {
  const std::string float_list = LayerRegistry<float>::LayerTypeListString();
  const std::string double_list = LayerRegistry<double>::LayerTypeListString();
  EXPECT_NE(std::string::npos, float_list.find("RegistryTestFloatOnly"));
  EXPECT_EQ(std::string::npos, double_list.find("RegistryTestFloatOnly"));
  // The message must carry the double registry's own list, which lacks the float-only name.
  EXPECT_DEATH(
      LayerRegistry<double>::CreateLayer(Param("f", "RegistryTestFloatOnly")),
      "Unknown layer type: RegistryTestFloatOnly \\(known types: " +
          Literal(double_list) + "\\)");
  // Everything else is registered for both.
  std::string without = float_list;
  // Removes the name together with the separator after it. This relies on the name not being last
  // in the list, which holds because Split sorts after it.
  without.erase(without.find("RegistryTestFloatOnly, "),
                std::string("RegistryTestFloatOnly, ").size());
  EXPECT_EQ(double_list, without);
}

TEST(LayerRegistryTest, CreatesANewLayerOfTheNamedTypeEachTime) {
  LogCapture log;
  const LayerParameter param = Param("first", "RegistryTestAlpha");
  shared_ptr<Layer<double>> a = LayerRegistry<double>::CreateLayer(param);
  shared_ptr<Layer<double>> b = LayerRegistry<double>::CreateLayer(param);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_STREQ("RegistryTestAlpha", a->type());
  EXPECT_EQ("first", a->layer_param().name());
  // One message for each of the two creations.
  EXPECT_EQ(2u, log.Messages("Creating layer first").size());

  // With the root flag off, creation succeeds but logs nothing. The flag is set back before the
  // expectations so that a failing one does not leave it off.
  Kessra::set_root_solver(false);
  shared_ptr<Layer<float>> quiet =
      LayerRegistry<float>::CreateLayer(Param("second", "RegistryTestZeta"));
  Kessra::set_root_solver(true);
  EXPECT_STREQ("RegistryTestZeta", quiet->type());
  EXPECT_TRUE(log.Messages("Creating layer second").empty());
}

TEST(LayerRegistryTest, AnUnknownTypeStopsWithTheKnownTypes) {
  const std::string known = LayerRegistry<float>::LayerTypeListString();
  // Matched whole and exactly: no case folding, no trimming.
  for (const std::string type : {"split", "Split ", " Split", "", "Spli"}) {
    SCOPED_TRACE("'" + type + "'");
    // The count is 0 for each spelling, so none of them was matched to Split. The list goes
    // through Literal because it is inserted into a regular expression.
    EXPECT_DEATH(LayerRegistry<float>::CreateLayer(Param("x", type)),
                 "Check failed: registry.count\\(type\\) == 1 \\(0 vs. 1\\) "
                 "Unknown layer type: " +
                     Literal(type) + " \\(known types: " + Literal(known) +
                     "\\)");
  }
}

TEST(LayerRegistryTest, ASecondRegistrationStops) {
  EXPECT_DEATH(
      LayerRegistry<float>::AddCreator("Split", CreateFloatOnly<float>),
      "Check failed: registry.count\\(type\\) == 0 \\(1 vs. 0\\) "
      "Layer type Split already registered.");
  // The double registry does not hold this name, so the refusal has to come from the float one.
  EXPECT_DEATH(AddLayerCreators("RegistryTestFloatOnly", CreateFloatOnly<float>,
                                CreateFloatOnly<double>),
               "Layer type RegistryTestFloatOnly already registered.");
}

TEST(LayerRegistryTest, ThrowingFailuresLeaveTheRegistryAsItWas) {
  const std::string known = LayerRegistry<float>::LayerTypeListString();
  {
    // Kept to this block, so failed checks end the process again once it closes.
    ScopedThrowingChecks throwing;
    try {
      LayerRegistry<float>::CreateLayer(Param("x", "NoSuchType"));
      ADD_FAILURE() << "no failure raised";
    } catch (const CheckError& e) {
      EXPECT_NE(std::string::npos,
                std::string(e.what()).find("Unknown layer type: NoSuchType "
                                           "(known types: " +
                                           known + ")"));
    }
    EXPECT_THROW(
        LayerRegistry<float>::AddCreator("Split", CreateFloatOnly<float>),
        CheckError);
  }
  // A lookup that inserted the missing name while searching for it would change this list.
  EXPECT_EQ(known, LayerRegistry<float>::LayerTypeListString());
  // Split still makes its own layer; had the refused creator replaced it, the type would be
  // RegistryTest.
  EXPECT_STREQ("Split",
               LayerRegistry<float>::CreateLayer(Param("s", "Split"))->type());
}

}  // namespace
}  // namespace kessra
