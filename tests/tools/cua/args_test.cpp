#include "tools/cua/args.h"

#include <gtest/gtest.h>

#include <functional>

#include "util/json_record.h"

namespace {

using namespace tools::cua::args;
using nlohmann::json;

// The reader's error for `text` as record R, or "ok".
template <class R>
std::string outcome(std::string_view text) {
  auto r = read<R>(json::parse(text));
  return r ? "ok" : r.error();
}

using Reader = std::function<std::string(std::string_view)>;

struct Record {
  std::string name;
  Reader read;
  size_t fields;
  std::string first_required;  // empty: no required field
  std::string full;            // a fitting array of every field
};

std::vector<Record> records() {
  return {
      {"TypeArgs", outcome<TypeArgs>, 2, "text", R"(["hi", 1])"},
      {"AxTreeArgs", outcome<AxTreeArgs>, 3, "target", R"([1, 2, true])"},
      {"ClickArgs", outcome<ClickArgs>, 4, "x", R"([1, 2, "left", 3])"},
      {"LookArgs", outcome<LookArgs>, 2, "app", R"(["Safari", true])"},
      {"AxClickArgs", outcome<AxClickArgs>, 2, "target", R"([1, "/"])"},
      {"AxSetArgs", outcome<AxSetArgs>, 3, "target", R"([1, "/", "v"])"},
      {"WebWire", outcome<WebWire>, 14, "", "[null,null,null,null,null,null,null,null,null,null,null,null,true,false]"},
      {"ScreenshotArgs", outcome<ScreenshotArgs>, 4, "", "[0, null, 10, 0.5]"},
      {"ApplescriptArgs", outcome<ApplescriptArgs>, 2, "script", R"(["s", 5])"},
      {"ActWire", outcome<ActWire>, 15, "app", R"(["a","b",1,1,1,1,1,"t","k","d",1,"n","b",1,true])"},
      {"FocusAppArgs", outcome<FocusAppArgs>, 1, "target", R"(["x"])"},
      {"KeyArgs", outcome<KeyArgs>, 3, "keycode", R"([1, "cmd", 2])"},
  };
}

TEST(CuaArgs, EveryRecordRefusesScalarsAndNamesItself) {
  for (const auto& r : records()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.read(R"("Safari")"), "invalid type: string \"Safari\", expected struct " + r.name);
    EXPECT_EQ(r.read("null"), "invalid type: null, expected struct " + r.name);
    EXPECT_EQ(r.read("5"), "invalid type: integer `5`, expected struct " + r.name);
    EXPECT_EQ(r.read("-5"), "invalid type: integer `-5`, expected struct " + r.name);
    EXPECT_EQ(r.read("2.5"), "invalid type: floating point `2.5`, expected struct " + r.name);
    EXPECT_EQ(r.read("true"), "invalid type: boolean `true`, expected struct " + r.name);
    EXPECT_EQ(r.read(R"("a\"b\\c")"), "invalid type: string \"a\\\"b\\\\c\", expected struct " + r.name);
  }
}

TEST(CuaArgs, EveryRecordsLengthTexts) {
  for (const auto& r : records()) {
    SCOPED_TRACE(r.name);
    json arr = json::parse(r.full);
    ASSERT_EQ(arr.size(), r.fields);
    EXPECT_EQ(r.read(arr.dump()), "ok");
    arr.push_back(1);
    EXPECT_EQ(r.read(arr.dump()),
              "invalid length " + std::to_string(r.fields + 1) + ", expected fewer elements in array");
    if (r.first_required.empty()) {
      EXPECT_EQ(r.read("[]"), "ok");
      EXPECT_EQ(r.read("{}"), "ok");
    } else {
      std::string noun = r.fields == 1 ? " element" : " elements";
      EXPECT_EQ(r.read("[]"),
                "invalid length 0, expected struct " + r.name + " with " + std::to_string(r.fields) + noun);
      EXPECT_EQ(r.read("{}"), "missing field `" + r.first_required + "`");
      EXPECT_EQ(r.read(R"({"_granted":["computer_use"],"zzz":1})"), "missing field `" + r.first_required + "`");
    }
  }
  // The exact texts, as the model sees them.
  EXPECT_EQ(outcome<ActWire>("[]"), "invalid length 0, expected struct ActWire with 15 elements");
  EXPECT_EQ(outcome<ActWire>(R"(["Notes"])"), "invalid length 1, expected struct ActWire with 15 elements");
  EXPECT_EQ(outcome<FocusAppArgs>("[]"), "invalid length 0, expected struct FocusAppArgs with 1 element");
  EXPECT_EQ(outcome<AxSetArgs>(R"([1, "/0"])"), "invalid length 2, expected struct AxSetArgs with 3 elements");
  EXPECT_EQ(outcome<ClickArgs>("[1]"), "invalid length 1, expected struct ClickArgs with 4 elements");
  EXPECT_EQ(outcome<KeyArgs>("[]"), "invalid length 0, expected struct KeyArgs with 3 elements");
  EXPECT_EQ(outcome<TypeArgs>("[]"), "invalid length 0, expected struct TypeArgs with 2 elements");
  EXPECT_EQ(outcome<AxTreeArgs>("[]"), "invalid length 0, expected struct AxTreeArgs with 3 elements");
  EXPECT_EQ(outcome<AxClickArgs>("[7]"), "invalid length 1, expected struct AxClickArgs with 2 elements");
  EXPECT_EQ(outcome<ApplescriptArgs>("[]"), "invalid length 0, expected struct ApplescriptArgs with 2 elements");
  EXPECT_EQ(outcome<LookArgs>("[]"), "invalid length 0, expected struct LookArgs with 2 elements");
  EXPECT_EQ(outcome<LookArgs>(R"(["Safari", true, 1])"), "invalid length 3, expected fewer elements in array");
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(CuaArgs, FieldTypeTable) {
  // One row per field kind and misfit, read through records that carry it.
  std::vector<std::pair<Reader, std::vector<Case>>> table = {
      {outcome<KeyArgs>,
       {
           {R"({"keycode":36})", "ok"},
           {R"({"keycode":65535})", "ok"},
           {R"({"keycode":70000})", "invalid value: integer `70000`, expected u16"},
           {R"({"keycode":-1})", "invalid value: integer `-1`, expected u16"},
           {R"({"keycode":1.5})", "invalid type: floating point `1.5`, expected u16"},
           {R"({"keycode":36.0})", "invalid type: floating point `36.0`, expected u16"},
           {R"({"keycode":1e2})", "invalid type: floating point `100.0`, expected u16"},
           {R"({"keycode":"36"})", "invalid type: string \"36\", expected u16"},
           {R"({"keycode":null})", "invalid type: null, expected u16"},
           {R"({"keycode":[36]})", "invalid type: sequence, expected u16"},
           {R"({"keycode":{}})", "invalid type: map, expected u16"},
           {R"({"keycode":true})", "invalid type: boolean `true`, expected u16"},
           {R"({"keycode":36,"modifiers":null,"target_pid":null})", "ok"},
           {R"({"keycode":36,"modifiers":5})", "invalid type: integer `5`, expected a string"},
           {R"({"keycode":36,"target_pid":2147483647})", "ok"},
           {R"({"keycode":36,"target_pid":-2147483648})", "ok"},
           {R"({"keycode":36,"target_pid":2147483648})", "invalid value: integer `2147483648`, expected i32"},
           {R"({"keycode":36,"target_pid":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
           // Two misfits: the key that sorts first is reported.
           {R"({"target_pid":"x","keycode":-1})", "invalid value: integer `-1`, expected u16"},
           {R"({"modifiers":1,"target_pid":"x"})", "invalid type: integer `1`, expected a string"},
           // A misfit beats a missing field.
           {R"({"modifiers":1})", "invalid type: integer `1`, expected a string"},
           {R"({"modifiers":"cmd"})", "missing field `keycode`"},
           {R"([36, "cmd", 5])", "ok"},
           {R"([36, null])", "ok"},
           {R"([null])", "invalid type: null, expected u16"},
       }},
      {outcome<ClickArgs>,
       {
           {R"({"x":10,"y":20})", "ok"},
           {R"({"x":"10","y":20})", "invalid type: string \"10\", expected f64"},
           {R"({"x":1e300,"y":-0.0})", "ok"},
           {R"({"x":null,"y":1})", "invalid type: null, expected f64"},
           {R"({"y":1})", "missing field `x`"},
           {R"({"x":1})", "missing field `y`"},
       }},
      {outcome<LookArgs>,
       {
           {R"({"app":"Safari"})", "ok"},
           {R"({"app":"Safari","screenshot":null})", "invalid type: null, expected a boolean"},
           {R"({"app":"Safari","screenshot":1})", "invalid type: integer `1`, expected a boolean"},
           {R"({"app":"Safari","screenshot":"true"})", "invalid type: string \"true\", expected a boolean"},
           {R"({"app":null})", "invalid type: null, expected a string"},
           {R"({"app":["Safari"]})", "invalid type: sequence, expected a string"},
           {R"(["Safari", false])", "ok"},
           {R"(["Safari", null])", "invalid type: null, expected a boolean"},
       }},
      {outcome<ActWire>,
       {
           {R"({"action":"click"})", "missing field `app`"},
           {R"({"app":"Notes"})", "missing field `action`"},
           {R"({"app":"Notes","action":"click","index":18446744073709551615})", "ok"},
           {R"({"app":"Notes","action":"click","index":-1})", "invalid value: integer `-1`, expected u64"},
           {R"({"app":"Notes","action":"click","count":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
           {R"({"app":"Notes","action":"click","index":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"},
           {R"({"app":"Notes","action":"click","look":null})", "invalid type: null, expected a boolean"},
           {R"({"app":"备忘录","action":"type","text":"你好，世界！"})", "ok"},
       }},
      {outcome<AxTreeArgs>,
       {
           {R"({"target":null})", "ok"},
           {R"({"target":[1,{}]})", "ok"},
           {R"({"depth":3})", "missing field `target`"},
           {R"({"target":1,"depth":4294967296})", "invalid value: integer `4294967296`, expected u32"},
           {R"({"target":1,"depth":null})", "invalid type: null, expected u32"},
           {R"([null])", "ok"},
       }},
      {outcome<ApplescriptArgs>,
       {
           {R"({"script":"1","timeout_ms":0.5})", "invalid type: floating point `0.5`, expected u64"},
           {R"({"script":"1","timeout_ms":1e-7})", "invalid type: floating point `1e-7`, expected u64"},
           {R"({"script":"1","timeout_ms":123456789012345678901234})",
            "invalid type: floating point `1.2345678901234569e23`, expected u64"},
           {R"({"script":"1","timeout_ms":0.0001})", "invalid type: floating point `0.0001`, expected u64"},
           {R"({"script":"line\n\ttab"})", "ok"},
           {R"({"script":1})", "invalid type: integer `1`, expected a string"},
       }},
      {outcome<ScreenshotArgs>,
       {
           {R"({"display":-1,"quality":1,"max_width":null})", "ok"},
           {R"({"display":"0"})", "invalid type: string \"0\", expected i32"},
           {R"([0, "com.apple.Safari", 800, 0.5])", "ok"},
       }},
      {outcome<WebWire>,
       {
           {R"({"window_id":18446744073709551615,"tab":4294967295})", "ok"},
           {R"({"tab":-1})", "invalid value: integer `-1`, expected u32"},
           {R"({"new_tab":null})", "invalid type: null, expected a boolean"},
           {R"({"real":"yes"})", "invalid type: string \"yes\", expected a boolean"},
       }},
      {outcome<FocusAppArgs>,
       {
           {R"({"target":"com.apple.Notes"})", "ok"},
           {R"({"target":123})", "invalid type: integer `123`, expected a string"},
           {R"(["Notes"])", "ok"},
           {R"(["Notes", 1])", "invalid length 2, expected fewer elements in array"},
       }},
  };
  for (auto& [reader, cases] : table) {
    for (auto& c : cases) EXPECT_EQ(reader(c.input), c.expected) << c.input;
  }
}

TEST(CuaArgs, ValuesAndDefaults) {
  auto look = read<LookArgs>(json::parse(R"({"app":"Safari","_granted":["computer_use"]})"));
  ASSERT_TRUE(look);
  EXPECT_EQ(look->app, "Safari");
  EXPECT_TRUE(look->screenshot);
  auto look2 = read<LookArgs>(json::parse(R"(["Safari", false])"));
  ASSERT_TRUE(look2);
  EXPECT_FALSE(look2->screenshot);

  auto click = read<ClickArgs>(json::parse(R"({"x":10,"y":20})"));
  ASSERT_TRUE(click);
  EXPECT_EQ(click->x, 10.0);
  EXPECT_EQ(click->y, 20.0);
  EXPECT_FALSE(click->button);
  EXPECT_FALSE(click->target_pid);

  auto web = read<WebWire>(json::parse("{}"));
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->new_tab);
  EXPECT_FALSE(web->real);
  EXPECT_FALSE(web->browser);
  EXPECT_FALSE(web->pages);
  auto web2 = read<WebWire>(json::parse(R"(["chrome", 1, 2, null, 9, "read", 3])"));
  ASSERT_TRUE(web2);
  EXPECT_EQ(*web2->browser, "chrome");
  EXPECT_EQ(*web2->window, 1u);
  EXPECT_EQ(*web2->tab, 2u);
  EXPECT_FALSE(web2->window_id);
  EXPECT_EQ(*web2->tab_id, 9u);
  EXPECT_EQ(*web2->index, 3u);
  EXPECT_TRUE(web2->new_tab);

  auto tree = read<AxTreeArgs>(json::parse(R"({"target":"com.apple.Notes"})"));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->target, "com.apple.Notes");
  EXPECT_EQ(tree->depth, 3u);
  EXPECT_FALSE(tree->verbose);
  auto tree_null = read<AxTreeArgs>(json::parse(R"({"target":null,"depth":6,"verbose":true})"));
  ASSERT_TRUE(tree_null);
  EXPECT_TRUE(tree_null->target.is_null());
  EXPECT_EQ(tree_null->depth, 6u);
  EXPECT_TRUE(tree_null->verbose);

  auto key = read<KeyArgs>(json::parse(R"({"keycode":65535,"modifiers":"cmd,shift","target_pid":-7})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keycode, 65535);
  EXPECT_EQ(*key->modifiers, "cmd,shift");
  EXPECT_EQ(*key->target_pid, -7);

  auto act = read<ActWire>(json::parse(R"(["备忘录","click",3,1.5,2,3,4,"t","k","down",0.5,"n","right",2,true])"));
  ASSERT_TRUE(act);
  EXPECT_EQ(act->app, "备忘录");
  EXPECT_EQ(*act->index, 3u);
  EXPECT_EQ(*act->x, 1.5);
  EXPECT_EQ(*act->to_y, 4.0);
  EXPECT_EQ(*act->pages, 0.5);
  EXPECT_EQ(*act->count, 2u);
  EXPECT_TRUE(act->look);

  auto set = read<AxSetArgs>(json::parse(R"({"path":"/0/2","target":1234,"value":"，。"})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->target, 1234);
  EXPECT_EQ(set->value, "，。");

  auto as = read<ApplescriptArgs>(json::parse(R"({"script":"return 1","timeout_ms":18446744073709551615})"));
  ASSERT_TRUE(as);
  EXPECT_EQ(*as->timeout_ms, UINT64_MAX);
}

TEST(CuaArgs, FloatAndValueTexts) {
  struct F {
    double d;
    const char* text;
  };
  for (auto [d, text] : std::vector<F>{{1.5, "1.5"},
                                       {3.0, "3.0"},
                                       {0.0, "0.0"},
                                       {-0.0, "-0.0"},
                                       {-2.25, "-2.25"},
                                       {1e16, "1e16"},
                                       {1234567890123456.0, "1234567890123456.0"},
                                       {1e20, "1e20"},
                                       {0.001, "0.001"},
                                       {0.0001, "0.0001"},
                                       {0.00001, "0.00001"},
                                       {0.000001, "1e-6"},
                                       {1.25e-7, "1.25e-7"},
                                       {0.1, "0.1"},
                                       {123.456, "123.456"}})
    EXPECT_EQ(util::json_record::float_text(d), text) << d;
  EXPECT_EQ(util::json_record::describe(json::parse(R"("tab\there")"), util::json_record::Style::Reader),
            "string \"tab\\there\"");
  EXPECT_EQ(util::json_record::describe(json::parse("false"), util::json_record::Style::Reader), "boolean `false`");
  EXPECT_EQ(util::json_record::describe(json::parse("18446744073709551615"), util::json_record::Style::Reader),
            "integer `18446744073709551615`");
}

}  // namespace
