#include <gtest/gtest.h>

#include "support/codex_fixture.h"
#include "support/link_swapper.h"
#include "support/support.h"
#include "tools/codex/readers.h"
#include "tools/tool_call.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace testsupport::codex;

json images(const json& args) { return answer_of(tools::codex::read_generated_images(args)); }
std::string images_error(const json& args) { return refusal_of(tools::codex::read_generated_images(args)); }

// RFC 4648 decoding, strict about padding; throws on anything else.
std::string decode_b64(std::string_view s) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4) throw std::runtime_error("length");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      size_t d = kAlphabet.find(c);
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        d = 0;
      } else if (d == std::string::npos || pad) {
        throw std::runtime_error("character");
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

std::vector<std::string> names(const json& r) {
  std::vector<std::string> out;
  for (const auto& i : r["images"]) out.push_back(i["name"]);
  return out;
}

struct Images : ::testing::Test {
  TempDir t;
  Store st{t.path};
  ScopedEnv env{"CODEX_HOME", t.path.string()};
  static constexpr int64_t kBase = 1750000000;
};

TEST_F(Images, SampleSessionWithBase64RoundTrip) {
  auto s = write_sample_store(t.path);
  json r = images({{"session_id", s.listed[0].id}});
  ASSERT_EQ(r["images"].size(), 2u);
  EXPECT_FALSE(r["truncated"]);
  json png = r["images"][0];
  EXPECT_EQ(png["name"], "a.png");
  EXPECT_EQ(png["mime"], "image/png");
  EXPECT_EQ(png["size"], tiny_png().size());
  EXPECT_EQ(png["mtime_ms"], (1748772000 + 2 * 86400 + 10) * 1000ull);
  std::string decoded = decode_b64(png["content_b64"].get<std::string>());
  EXPECT_EQ(decoded, tiny_png());
  EXPECT_EQ(decoded.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(r["images"][1]["name"], "b.JPG");
  EXPECT_EQ(r["images"][1]["mime"], "image/jpeg");
  EXPECT_EQ(util::dump(png).rfind(R"({"content_b64":"iVBORw0KGgo)", 0), 0u);

  // The test vectors of the encoding, padding included.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe\xfd", "//79"}};
  int64_t i = 0;
  for (const auto& [bytes, b64] : vectors)
    st.add_image("vec", "v" + std::to_string(i) + ".gif", bytes, unix_time(kBase + i++));
  r = images({{"session_id", "vec"}, {"max_images", 20}});
  ASSERT_EQ(r["images"].size(), std::size(vectors));
  for (size_t k = 0; k < std::size(vectors); ++k) EXPECT_EQ(r["images"][k]["content_b64"], vectors[k].second) << k;
}

TEST_F(Images, SessionIdRefusals) {
  // A folder named like the part before a NUL exists: the NUL must not reach it.
  st.add_image("a", "x.png", "x", unix_time(kBase));
  const std::string need = R"(Refused { kind: InvalidArgs, message: "read_generated_images requires session_id" })";
  for (json args : {json::object(), json{{"session_id", ""}}, json{{"session_id", 5}}, json(nullptr)})
    EXPECT_EQ(images_error(args), need) << args.dump();
  for (std::string bad : {std::string("a/b"), std::string("/"), std::string("."), std::string(".."),
                          std::string("a\0", 2), std::string("a\0/../../x", 10), std::string("../a")}) {
    std::string err = images_error({{"session_id", bad}});
    EXPECT_EQ(err.rfind("Refused { kind: InvalidArgs, message: \"session_id must be a single folder name: ", 0), 0u)
        << err;
  }
  EXPECT_EQ(names(images({{"session_id", "a"}})), std::vector<std::string>{"x.png"});
  // Names that only look like the refused ones are ordinary folders.
  for (std::string ok : {"...", ".a", "a..b", "a\\b"})
    EXPECT_EQ(util::dump(images({{"session_id", ok}})), R"({"images":[],"truncated":false})") << ok;
}

TEST_F(Images, SinceBoundaryAndCountLimits) {
  st.add_image("s", "edge.png", "e", unix_time(kBase, 123'456'789));  // mtime_ms = kBase*1000 + 123
  uint64_t ms = kBase * 1000ull + 123;
  EXPECT_EQ(images({{"session_id", "s"}})["images"][0]["mtime_ms"], ms);
  EXPECT_TRUE(images({{"session_id", "s"}, {"since_ms", ms}})["images"].empty());
  EXPECT_EQ(names(images({{"session_id", "s"}, {"since_ms", ms - 1}})), std::vector<std::string>{"edge.png"});
  EXPECT_FALSE(images({{"session_id", "s"}, {"since_ms", ms}})["truncated"]);

  for (int i = 0; i < 30; ++i)
    st.add_image("many", "img" + std::to_string(100 + i) + ".png", "p", unix_time(kBase + i));
  auto newest = [](int n) {
    std::vector<std::string> out;
    for (int i = 30 - n; i < 30; ++i) out.push_back("img" + std::to_string(100 + i) + ".png");
    return out;
  };
  json r = images({{"session_id", "many"}});
  EXPECT_EQ(names(r), newest(8));
  EXPECT_TRUE(r["truncated"]);
  EXPECT_EQ(names(images({{"session_id", "many"}, {"max_images", 0}})), newest(1));
  EXPECT_EQ(names(images({{"session_id", "many"}, {"max_images", 50}})), newest(20));
  for (json bad : {json(-1), json(2.5), json("3")})
    EXPECT_EQ(names(images({{"session_id", "many"}, {"max_images", bad}, {"since_ms", bad}})), newest(8));
  r = images({{"session_id", "many"}, {"since_ms", (kBase + 25) * 1000ull}, {"max_images", 20}});
  EXPECT_EQ(names(r), newest(4));
  EXPECT_FALSE(r["truncated"]);
}

TEST_F(Images, BudgetPassesOverWithoutReplacing) {
  std::string big(6'000'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  st.add_image("b", "old1.png", "small", unix_time(kBase));
  st.add_image("b", "old2.png", "small", unix_time(kBase + 1));
  for (int i = 0; i < 3; ++i) st.add_image("b", "big" + std::to_string(i) + ".png", big, unix_time(kBase + 10 + i));
  json r = images({{"session_id", "b"}, {"max_total_bytes", 10'000'000}, {"max_images", 3}});
  EXPECT_EQ(names(r), std::vector<std::string>{"big2.png"});
  EXPECT_TRUE(r["truncated"]);
  EXPECT_EQ(decode_b64(r["images"][0]["content_b64"].get<std::string>()), big);
  // With room for more places the older small ones fit the rest of the budget.
  r = images({{"session_id", "b"}, {"max_total_bytes", 10'000'000}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"old1.png", "old2.png", "big2.png"}));
  EXPECT_TRUE(r["truncated"]);
  // The budget counts raw bytes exactly.
  r = images({{"session_id", "b"}, {"max_total_bytes", 12'000'000}, {"max_images", 3}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"big1.png", "big2.png"}));
  // A zero budget returns only empty files.
  st.add_image("b", "empty.png", "", unix_time(kBase + 2));
  r = images({{"session_id", "b"}, {"max_total_bytes", 0}, {"max_images", 20}});
  EXPECT_EQ(names(r), std::vector<std::string>{"empty.png"});
  EXPECT_EQ(r["images"][0]["content_b64"], "");
}

TEST_F(Images, OnlyRegularImageFilesCount) {
  st.add_image("m", "IMG.PNG", "1", unix_time(kBase + 1));
  st.add_image("m", "photo.JPEG", "2", unix_time(kBase + 2));
  st.add_image("m", "x.webp", "3", unix_time(kBase + 3));
  st.add_image("m", "notes.txt", "4", unix_time(kBase + 4));
  st.add_image("m", "\xff.png", "5", unix_time(kBase + 5));
  st.add_image("m", "before-epoch.gif", "6", unix_time(-10));
  fs::path folder = t / "generated_images/m";
  fs::create_directory(folder / "a.png");
  set_mtime(folder / "a.png", unix_time(kBase + 6));
  fs::create_symlink(folder / "IMG.PNG", folder / "b.png");
  set_mtime(folder / "b.png", unix_time(kBase + 7), true);
  json r = images({{"session_id", "m"}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"IMG.PNG", "photo.JPEG", "x.webp"}));
  EXPECT_EQ(r["images"][0]["mime"], "image/png");
  EXPECT_EQ(r["images"][1]["mime"], "image/jpeg");
  EXPECT_EQ(r["images"][2]["mime"], "image/webp");
  EXPECT_FALSE(r["truncated"]);
  EXPECT_EQ(util::dump(images({{"session_id", "absent"}})), R"({"images":[],"truncated":false})");
  testsupport::write_file(t / "generated_images/file", "not a folder");
  EXPECT_EQ(util::dump(images({{"session_id", "file"}})), R"({"images":[],"truncated":false})");
}

// A session folder that links out of the store, and image files in a real
// session folder that link out: none of the outside bytes come back.
TEST_F(Images, LinksOutOfTheStoreAreNotRead) {
  TempDir elsewhere;
  testsupport::write_file(elsewhere / "private.png", "OUTSIDE-SECRET");
  set_mtime(elsewhere / "private.png", unix_time(kBase + 5));
  fs::create_directories(t / "generated_images");
  fs::create_directory_symlink(elsewhere.path, t / "generated_images" / "linked");
  // A link to the folder from inside the store is not followed either.
  fs::create_directory_symlink(t / "generated_images" / "linked", t / "generated_images" / "relinked");
  st.add_image("real", "own.png", "own bytes", unix_time(kBase + 1));
  fs::create_symlink(elsewhere / "private.png", t / "generated_images" / "real" / "linked.png");
  set_mtime(t / "generated_images" / "real" / "linked.png", unix_time(kBase + 6), true);

  for (const char* id : {"linked", "relinked"})
    EXPECT_EQ(util::dump(images({{"session_id", id}})), R"({"images":[],"truncated":false})") << id;
  json r = images({{"session_id", "real"}});
  EXPECT_EQ(names(r), std::vector<std::string>{"own.png"});
  EXPECT_EQ(decode_b64(r["images"][0]["content_b64"].get<std::string>()), "own bytes");
  EXPECT_EQ(r.dump().find(util::base64::encode("OUTSIDE-SECRET")), std::string::npos);

  // The real folder and a link out of the store trade names while reads run.
  fs::create_directory_symlink(elsewhere.path, t / "generated_images" / "swap");
  int own = 0, leaked = 0;
  {
    testsupport::NameTrader trader(t / "generated_images" / "real", t / "generated_images" / "swap");
    for (int i = 0; i < 300; ++i)
      for (const char* id : {"real", "swap"}) {
        std::string text = images({{"session_id", id}}).dump();
        own += text.find(util::base64::encode("own bytes")) != std::string::npos;
        leaked += text.find(util::base64::encode("OUTSIDE-SECRET")) != std::string::npos;
      }
  }
  RecordProperty("reads_with_own_image", own);
  EXPECT_EQ(leaked, 0) << "of 600 reads while the names traded places";
}

// While the dispatcher reads a session's images, "generated_images" itself
// trades places with a link to an outside folder that holds a session folder
// of the same name: no answer carries the outside bytes.
TEST_F(Images, AnImagesFolderSwappedForALinkIsNotFollowed) {
  TempDir elsewhere;
  st.add_image("s", "own.png", "own bytes", unix_time(kBase + 1));
  testsupport::write_file(elsewhere / "images/s/private.png", "OUTSIDE-SECRET");
  set_mtime(elsewhere / "images/s/private.png", unix_time(kBase + 5));
  fs::create_directory_symlink(elsewhere / "images", elsewhere / "parked");
  const json args = {{"session_id", "s"}};
  const std::string own_b64 = util::base64::encode("own bytes"), outside_b64 = util::base64::encode("OUTSIDE-SECRET");
  ASSERT_EQ(names(tooltest::ok(tooltest::dispatch("codex_read_generated_images", args, "sandboxed", std::nullopt))),
            std::vector<std::string>{"own.png"});

  int own = 0, leaked = 0;
  {
    testsupport::NameTrader trader(t / "generated_images", elsewhere / "parked");
    for (int i = 0; i < 2000; ++i) {
      std::string text =
          tooltest::answer_text(tooltest::dispatch("codex_read_generated_images", args, "sandboxed", std::nullopt));
      own += text.find(own_b64) != std::string::npos;
      leaked += text.find(outside_b64) != std::string::npos;
    }
    EXPECT_GT(trader.trades(), 0u);
  }
  RecordProperty("reads_with_own_image", own);
  EXPECT_EQ(leaked, 0) << "of 2000 reads while the images folder traded places with a link";
}

}  // namespace
