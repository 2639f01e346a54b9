// Uploads through a real session against the loopback backend peer: real
// files, real sockets, the frames as the backend receives them.
#include "ws_client/upload/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/hostile_peer.h"
#include "support/link_swapper.h"
#include "support/queue_watch.h"
#include "support/support.h"
#include "support/ws_peer.h"
#include "tools/core/sandbox.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/runtime.h"
#include "ws_client/session.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::TempDir;
using testsupport::WsPeer;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

bool is_end_type(const std::string& t) {
  return t == "upload_complete" || t == "upload_failed" || t == "permission_required";
}

// Every frame of one upload, in the order the backend got them.
struct Frames {
  std::vector<std::string> texts;
  std::vector<json> chunks;  // parsed upload_chunk frames
  std::string end;           // the end frame's text ("" when none)

  std::string content(const std::string& rel_path) const {
    std::string out;
    for (const auto& c : chunks)
      if (c["rel_path"] == rel_path) out += *util::base64::decode(c["content_b64"].get<std::string>());
    return out;
  }
  std::vector<std::string> rel_paths() const {
    std::vector<std::string> out;
    for (const auto& c : chunks)
      if (c["seq"] == 0) out.push_back(c["rel_path"]);
    return out;
  }
};

ws_client::SessionOptions options_for(const WsPeer& peer) {
  auto o = ws_client::default_session_options();
  o.timings.settle = 50ms;
  o.timings.heartbeat = 1h;
  o.timings.tcc_update = 1h;
  o.timings.codex_update = 1h;
  o.timings.codex_rollout = 1h;
  std::string url = peer.url();
  o.seams.ws_url = [url] { return url; };
  o.seams.accessibility = [] { return false; };
  o.seams.screen_recording = [] { return false; };
  o.seams.codex_detect = [] { return codex_service::CodexStatus{}; };
  o.seams.poll_rollouts = [](codex_service::RolloutBaseline&) { return std::vector<std::string>{}; };
  return o;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { start(options_for(peer)); }
  void TearDown() override {
    peer.close(1000, "");
    ASSERT_EQ(session.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  }

  void start(ws_client::SessionOptions o) {
    session =
        asio::co_spawn(runtime::io(), ws_client::run_one_session_with(std::move(o), "tok", "dev"), asio::use_future);
    ASSERT_TRUE(peer.wait_messages(0, 1));
  }

  // Sends one upload_request (the given fields plus type and request_id) and
  // waits for its end frame.
  Frames run(json fields) {
    std::string id = "u" + std::to_string(++next_);
    fields["type"] = "upload_request";
    fields["request_id"] = id;
    peer.send_text(fields.dump());
    Frames f;
    bool ended = peer.wait_until(
        [&] {
          auto c = peer.connection(0);
          for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it) {
            auto j = json::parse(it->data, nullptr, false);
            if (j.is_object() && j.value("request_id", "") == id && is_end_type(j.value("type", ""))) return true;
          }
          return false;
        },
        30);
    EXPECT_TRUE(ended) << "no end frame for " << id;
    for (auto& m : peer.connection(0).messages) {
      auto j = json::parse(m.data, nullptr, false);
      if (!j.is_object() || j.value("request_id", "") != id) continue;
      EXPECT_TRUE(f.end.empty()) << "a frame after the end frame: " << m.data.substr(0, 200);
      f.texts.push_back(m.data);
      if (j["type"] == "upload_chunk") {
        f.chunks.push_back(j);
      } else {
        f.end = m.data;
      }
    }
    return f;
  }

  std::string id() const { return "u" + std::to_string(next_); }

  WsPeer peer;
  std::future<util::Result<void>> session;
  int next_ = 0;
  TempDir dir;
};

TEST_F(Upload, FiveMiBFileGoesInChunksOf2And2And1MiBThenTheCompletion) {
  const std::string data = random_bytes(5 * kMiB, 1);
  testsupport::write_file(dir / "big.bin", data);
  auto f = run({{"paths", {"big.bin"}}, {"workspace_root", dir.path.string()}});
  ASSERT_EQ(f.chunks.size(), 3u);
  const size_t sizes[] = {2 * kMiB, 2 * kMiB, 1 * kMiB};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.chunks[i]["seq"], i);
    EXPECT_EQ(f.chunks[i]["rel_path"], "big.bin");
    EXPECT_EQ(util::base64::decode(f.chunks[i]["content_b64"].get<std::string>())->size(), sizes[i]);
  }
  // Keys in their fixed order, the content in standard Base64 with padding.
  EXPECT_TRUE(f.texts[0].starts_with(R"({"type":"upload_chunk","request_id":")" + id() +
                                     R"(","rel_path":"big.bin","seq":0,"content_b64":")"));
  EXPECT_EQ(sha256(f.content("big.bin")), sha256(data));
  EXPECT_EQ(f.end, R"({"type":"upload_complete","request_id":")" + id() +
                       R"(","files":[{"rel_path":"big.bin","size":5242880,"mime":"application/octet-stream"}]})");
}

TEST_F(Upload, EmptyListAndEmptyFile) {
  auto none = run({{"paths", json::array()}});
  EXPECT_TRUE(none.chunks.empty());
  EXPECT_EQ(none.end, R"({"type":"upload_complete","request_id":")" + id() + R"(","files":[]})");

  testsupport::write_file(dir / "empty.txt", "");
  auto empty = run({{"paths", {"empty.txt"}}, {"workspace_root", dir.path.string()}});
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(empty.end, R"({"type":"upload_complete","request_id":")" + id() +
                           R"(","files":[{"rel_path":"empty.txt","size":0,"mime":"text/plain"}]})");
}

TEST_F(Upload, RelPathIsRelativeToTheRootOrTheFullPath) {
  testsupport::write_file(dir / "proj/docs/a.md", "# a");
  TempDir other;
  testsupport::write_file(other / "b.json", "{}");
  const std::string root = (dir / "proj").string();
  struct Case {
    json fields;
    std::string rel_path;
  } cases[] = {
      {{{"paths", {"docs/a.md"}}, {"workspace_root", root}}, "docs/a.md"},
      {{{"paths", {(dir / "proj/docs/a.md").string()}}, {"workspace_root", root}}, "docs/a.md"},
      {{{"paths", {(other / "b.json").string()}}, {"permission_mode", "yolo"}}, (other / "b.json").string()},
      // Outside the root (yolo): the full path, unchanged.
      {{{"paths", {(other / "b.json").string()}}, {"workspace_root", root}, {"permission_mode", "yolo"}},
       (other / "b.json").string()},
  };
  for (auto& c : cases) {
    auto f = run(c.fields);
    ASSERT_EQ(f.chunks.size(), 1u) << c.fields.dump();
    EXPECT_EQ(f.chunks[0]["rel_path"], c.rel_path);
    auto end = json::parse(f.end);
    EXPECT_EQ(end["type"], "upload_complete") << f.end;
    EXPECT_EQ(end["files"][0]["rel_path"], c.rel_path);
  }
}

TEST_F(Upload, CapsEndTheUploadWithTheirDetails) {
  testsupport::write_file(dir / "two/a.txt", "aaaaaa");
  testsupport::write_file(dir / "two/b.txt", "bbbbbb");
  testsupport::write_file(dir / "fives/a.txt", "aaaaa");
  testsupport::write_file(dir / "fives/b.txt", "bbbbb");
  const std::string root = dir.path.string();

  auto files = run({{"paths", {"two"}}, {"workspace_root", root}, {"max_files", 1}});
  EXPECT_EQ(files.chunks.size(), 1u);  // the first file went out before the cap
  EXPECT_EQ(files.end,
            R"({"type":"upload_failed","request_id":")" + id() +
                R"(","error":"exceeded_files_cap","details":"Hit 1 file cap; trim local_paths or split publishes."})");

  auto size = run({{"paths", {"two"}}, {"workspace_root", root}, {"max_total_bytes", 10}});
  EXPECT_EQ(size.chunks.size(), 1u);
  EXPECT_EQ(
      size.end,
      R"({"type":"upload_failed","request_id":")" + id() +
          R"(","error":"exceeded_size_cap","details":"Total upload size hit cap of 10 bytes (currently 6 after partial walk)."})");

  // A sum equal to the cap passes.
  auto equal = run({{"paths", {"fives"}}, {"workspace_root", root}, {"max_total_bytes", 10}});
  EXPECT_EQ(equal.chunks.size(), 2u);
  EXPECT_EQ(json::parse(equal.end)["files"].size(), 2u) << equal.end;

  // The caps count across the requested paths.
  auto across = run({{"paths", {"fives/a.txt", "two/a.txt"}}, {"workspace_root", root}, {"max_total_bytes", 10}});
  EXPECT_EQ(json::parse(across.end)["details"],
            "Total upload size hit cap of 10 bytes (currently 5 after partial walk).");
}

TEST_F(Upload, SkippedNamesAndLinksInsideFoldersButNotRequestedPaths) {
  const fs::path top = dir / "tree";
  testsupport::write_file(top / "keep.txt", "k");
  testsupport::write_file(top / "sub/deep.txt", "d");
  for (const char* skipped : {"node_modules/m.js", ".git/HEAD", "target/t.o", "sub/node_modules/x.js"})
    testsupport::write_file(top / skipped, "skip");
  testsupport::write_file(top / ".DS_Store", "ds");
  testsupport::write_file(dir / "outside.txt", "o");
  fs::create_symlink(dir / "outside.txt", top / "link.txt");
  fs::create_directory_symlink(top / "sub", top / "linkdir");
  const std::string root = dir.path.string();

  auto f = run({{"paths", {"tree"}}, {"workspace_root", root}});
  auto names = f.rel_paths();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tree/keep.txt", "tree/sub/deep.txt"}));
  EXPECT_EQ(json::parse(f.end)["files"].size(), 2u) << f.end;

  // A requested folder with a skipped name is walked; a requested link is followed.
  auto nm = run({{"paths", {"tree/node_modules"}}, {"workspace_root", root}});
  EXPECT_EQ(nm.rel_paths(), (std::vector<std::string>{"tree/node_modules/m.js"}));
  auto link = run({{"paths", {(top / "link.txt").string()}}, {"permission_mode", "yolo"}});
  ASSERT_EQ(link.chunks.size(), 1u);
  EXPECT_EQ(link.content((top / "link.txt").string()), "o");
}

TEST_F(Upload, IoErrorsNameThePathAndTheSystemError) {
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing.txt").string();
  struct Case {
    std::string path;
    std::string details;
  } cases[] = {
      {missing, missing + ": No such file or directory (os error 2)"},
      {fifo.string(), fifo.string() + ": not a regular file or directory"},
  };
  for (auto& c : cases) {
    auto f = run({{"paths", {c.path}}, {"permission_mode", "yolo"}});
    EXPECT_TRUE(f.chunks.empty());
    EXPECT_EQ(f.end, R"({"type":"upload_failed","request_id":")" + id() + R"(","error":"io_error","details":")" +
                         c.details + R"("})");
  }
  // A file the system will not open even for root.
  const std::string locked = "/sys/bus/pci/rescan";
  struct stat st {};
  if (::stat(locked.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(locked.c_str(), R_OK) != 0) {
    auto f = run({{"paths", {locked}}, {"permission_mode", "yolo"}});
    EXPECT_EQ(json::parse(f.end)["details"], locked + ": Permission denied (os error 13)") << f.end;
  }
}

TEST_F(Upload, ARefusalEndsWithAPermissionRequestAfterTheEarlierFiles) {
  testsupport::write_file(dir / "ws/a.txt", "a");
  TempDir elsewhere;
  testsupport::write_file(elsewhere / "secret.txt", "s");
  const std::string root = (dir / "ws").string();
  const std::string outside = (elsewhere / "secret.txt").string();
  auto refusal = tools::sandbox::jail_path(outside, root, false);
  ASSERT_FALSE(refusal);
  const std::string reason = std::get<tools::ToolError::Refused>(refusal.error().v).message;

  auto f = run({{"paths", {"a.txt", outside}}, {"workspace_root", root}});
  EXPECT_EQ(f.rel_paths(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(f.end, util::dump(nlohmann::ordered_json::parse(
                       R"({"type":"permission_required","request_id":")" + id() + R"(","reason":)" +
                       json(reason).dump() + R"(,"tool":"upload_request","args":{"paths":["a.txt",)" +
                       json(outside).dump() + R"(]},"suggested_grant":"fs_full"})")));

  // Sandboxed without a root: refused the same way.
  auto no_root = run({{"paths", {outside}}});
  EXPECT_EQ(json::parse(no_root.end)["type"], "permission_required") << no_root.end;
}

TEST_F(Upload, DotEnvIsRefusedSandboxedAndSentInYolo) {
  testsupport::write_file(dir / "app/.env", "SECRET=1");
  testsupport::write_file(dir / "app/main.js", "x");
  const std::string root = dir.path.string();
  for (json paths : {json{"app/.env"}, json{"app"}}) {
    auto refused = run({{"paths", paths}, {"workspace_root", root}});
    auto end = json::parse(refused.end);
    EXPECT_EQ(end["type"], "permission_required") << refused.end;
    EXPECT_EQ(end["suggested_grant"], "fs_full");
    EXPECT_EQ(end["args"], json({{"paths", paths}}));
    for (auto& c : refused.chunks) EXPECT_NE(c["rel_path"], "app/.env");
  }
  auto sent = run({{"paths", {"app/.env"}}, {"workspace_root", root}, {"permission_mode", "yolo"}});
  EXPECT_EQ(sent.content("app/.env"), "SECRET=1");
  EXPECT_EQ(json::parse(sent.end)["type"], "upload_complete");
}

// A path the system would cut at a NUL ("app/.env" + NUL + "x" opens
// app/.env) is refused before any file is read, in every mode.
TEST_F(Upload, APathOrRootWithANulIsRefusedBeforeAnythingIsSent) {
  testsupport::write_file(dir / "app/.env", "SECRET=1");
  testsupport::write_file(dir / "app/a.txt", "a");
  const std::string root = dir.path.string();
  const std::string cut = std::string("app/.env") + '\0' + "x";
  struct Case {
    json fields;
    std::string reason;
  };
  const Case cases[] = {
      {{{"paths", {"app/a.txt", cut}}, {"workspace_root", root}}, "path must not contain a NUL byte"},
      {{{"paths", {"app/a.txt", cut}}, {"workspace_root", root}, {"permission_mode", "yolo"}},
       "path must not contain a NUL byte"},
      {{{"paths", {"app/a.txt"}}, {"workspace_root", root + '\0' + "/x"}, {"permission_mode", "yolo"}},
       "workspace_root must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto f = run(c.fields);
    EXPECT_TRUE(f.chunks.empty()) << f.texts.front().substr(0, 200);
    auto end = json::parse(f.end);
    EXPECT_EQ(end["type"], "permission_required") << f.end;
    EXPECT_EQ(end["reason"], c.reason);
    EXPECT_EQ(end["suggested_grant"], "none");
    EXPECT_EQ(end["args"], json({{"paths", c.fields["paths"]}}));
  }
}

// A listed folder renamed away and replaced by a link to a folder outside
// before it is walked (here while the file listed beside it is sent): the
// walk opens it from its parent without following the link (a link is not a
// folder) and stops with io_error; nothing from outside is listed or sent.
TEST_F(Upload, AFolderSwappedForALinkBeforeItIsWalkedSendsNothingFromOutside) {
  const fs::path base = fs::canonical(dir.path);
  const fs::path root = base / "ws", outside = base / "outside";
  testsupport::write_file(outside / "secret.txt", "OUTSIDE-SECRET");
  testsupport::write_file(root / "first.txt", "first");
  testsupport::write_file(root / "sub/inner.txt", "inner");
  ws_client::upload::before_open() = [&](const fs::path& p) {
    if (p != root / "first.txt") return;
    fs::rename(root / "sub", root / "sub.moved");
    fs::create_directory_symlink(outside, root / "sub");
  };
  auto f = run({{"paths", {"."}}, {"workspace_root", root.string()}});
  ws_client::upload::before_open() = nullptr;
  for (const auto& t : f.texts)
    EXPECT_EQ(t.find(util::base64::encode("OUTSIDE-SECRET").substr(0, 16)), std::string::npos) << t.substr(0, 200);
  EXPECT_EQ(f.rel_paths(), (std::vector<std::string>{"first.txt"}));
  EXPECT_EQ(json::parse(f.end), json({{"type", "upload_failed"},
                                      {"request_id", id()},
                                      {"error", "io_error"},
                                      {"details", (root / "sub").string() + ": " + util::os_error_text(ENOTDIR)}}));
}

TEST(UploadChunk, TextIsTheRecordsEncoding) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, 2 * kMiB}) {
    std::string bytes = random_bytes(n, static_cast<unsigned>(n));
    for (std::string rel : {"a.txt", "d\"ir/\xff\n.bin", "目录/文件"}) {
      EXPECT_EQ(ws_client::upload::chunk_text("r\"1", rel, 7, bytes),
                frame::encode(frame::UploadChunkFrame{"r\"1", rel, 7, util::base64::encode(bytes)}));
    }
  }
}

TEST(UploadMime, TableByExtensionCaseInsensitive) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"a.txt", "text/plain"},
      {"a.md", "text/markdown"},
      {"a.markdown", "text/markdown"},
      {"a.html", "text/html"},
      {"a.css", "text/css"},
      {"a.js", "application/javascript"},
      {"a.mjs", "application/javascript"},
      {"a.json", "application/json"},
      {"a.wasm", "application/wasm"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"PHOTO.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},
      {"a.WaV", "audio/wav"},
      {"archive.tar.gz", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {".config.json", "application/json"},
      {"page.htm", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"bad.\xff\xfe", "application/octet-stream"},
      {"/dir.txt/noext", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(ws_client::upload::guess_mime(c.name), c.mime) << c.name;
}

// The read position of this process's descriptor open on `path`; -1 when none.
long long read_position(const fs::path& path) {
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    long long pos = -1;
    while (info >> key) {
      if (key == "pos:") {
        info >> pos;
        return pos;
      }
    }
  }
  return -1;
}

using testsupport::rss_kib;

TEST(UploadStalled, ABackendThatStopsReadingStopsTheReadsAndNothingHangs) {
  WsPeer peer(WsPeer::Options{65536});
  auto o = options_for(peer);
  testsupport::QueueWatch q, chunks;
  q.install(o);
  ws_client::upload::watch_chunk_queue() = chunks.watcher();
  TempDir dir;
  const fs::path file = dir / "huge.bin";
  {
    std::ofstream(file).close();
    fs::resize_file(file, 1024 * kMiB);  // sparse: reads cost no disk
  }
  auto session = asio::co_spawn(runtime::io(), ws_client::run_one_session_with(o, "tok", "dev"), asio::use_future);
  ASSERT_TRUE(peer.wait_messages(0, 1));
  const long long rss_before = rss_kib();
  peer.pause_reading();
  // Past the settle (the session has made its queue): the agent reads the request.
  ASSERT_TRUE(peer.wait_until([&] { return q.seen(); }));
  peer.send_text(json({{"type", "upload_request"},
                       {"request_id", "big"},
                       {"paths", {file.string()}},
                       {"permission_mode", "yolo"},
                       {"max_total_bytes", 2048 * kMiB}})
                     .dump());
  ASSERT_TRUE(peer.wait_until([&] { return q().queued == 32 && q().waiting > 0; })) << q().queued << " " << q().waiting;
  // Held: the reader waits at its full chunk queue, behind the full session
  // queue. Nothing drains either while the backend does not read, so the
  // position stays where it is, far short of the file's end.
  ASSERT_TRUE(peer.wait_until([&] {
    return chunks().queued == ws_client::upload::kChunkQueueCapacity && chunks().waiting > 0;
  })) << chunks().queued
      << " " << chunks().waiting;
  const long long pos = read_position(file);
  EXPECT_GT(pos, 0);
  EXPECT_EQ(read_position(file), pos) << "the position never held";
  // The session queue, the chunk queue and the few in hand or on the wire.
  EXPECT_LE(pos, static_cast<long long>(48 * 2 * kMiB)) << pos;
  RecordProperty("read_mib", std::to_string(pos >> 20));
  RecordProperty("rss_growth_mib", std::to_string((rss_kib() - rss_before) >> 10));
  EXPECT_LT(rss_kib() - rss_before, 160 * 1024) << "RSS grew by " << (rss_kib() - rss_before) << " KiB";

  // The backend goes away: the writer fails, the upload stops without an end frame, the session ends.
  peer.reset();
  ASSERT_EQ(session.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  ASSERT_TRUE(peer.wait_until([&] { return read_position(file) == -1; })) << "file still open";
  for (auto& m : peer.connection(0).messages) {
    auto j = json::parse(m.data, nullptr, false);
    EXPECT_FALSE(j.is_object() && is_end_type(j.value("type", ""))) << m.data.substr(0, 200);
  }
}

// Files swapped between the status read and the open, through the real
// connect loop: a listed file turned into a link to a file outside the root,
// or into a FIFO, a requested file turned into a FIFO, and a listed file
// replaced by another one. None is read; each upload ends with io_error; the
// session still ends when the backend leaves, and the loop connects again.
TEST(UploadSwapped, AFileSwappedAfterItsStatusIsNotReadAndTheSessionReconnects) {
  WsPeer peer;
  testsupport::ReconnectLoop loop(peer.url());
  loop.sessions = 2;
  TempDir dir;
  const fs::path root = fs::canonical(dir.path) / "ws";
  fs::create_directories(root);
  const fs::path outside = fs::canonical(dir.path) / "outside.txt";
  testsupport::write_file(outside, "OUTSIDE-SECRET");
  testsupport::write_file(root / "other.txt", "OTHER-FILE");

  auto to_link = [&](const fs::path& p) {
    fs::remove(p);
    fs::create_symlink(outside, p);
  };
  auto to_fifo = [](const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  };
  auto to_other = [&](const fs::path& p) { fs::rename(root / "other.txt", p); };
  struct Case {
    std::string request;  // the requested path, relative to the root
    std::string file;     // the file swapped, relative to the root
    std::function<void(const fs::path&)> swap;
    std::string why;
  } cases[] = {
      {"linked", "linked/a.txt", to_link, util::os_error_text(ELOOP)},
      {"piped", "piped/a.txt", to_fifo, "not a regular file or directory"},
      {"asked.txt", "asked.txt", to_fifo, "not a regular file or directory"},
      {"replaced", "replaced/a.txt", to_other, util::os_error_text(ESTALE)},
  };
  for (auto& c : cases) testsupport::write_file(root / c.file, "listed " + c.file);

  // Set before the session starts; the hook only reads it.
  std::map<fs::path, std::function<void(const fs::path&)>> swaps;
  for (auto& c : cases) swaps[root / c.file] = c.swap;
  ws_client::upload::before_open() = [&swaps](const fs::path& p) {
    if (auto it = swaps.find(p); it != swaps.end()) it->second(p);
  };
  std::atomic<bool> loop_done = false;
  std::thread loop_thread([&] {
    loop.run();
    loop_done = true;
  });
  // On a failure: should a reader still wait on a FIFO, a writer's open lets
  // it go; the backend then leaves until the loop is done.
  struct Cleanup {
    std::vector<fs::path> fifos;
    WsPeer& peer;
    std::thread& loop;
    std::atomic<bool>& done;
    ~Cleanup() {
      testsupport::wait_until(
          [&] {
            if (done) return true;
            for (auto& f : fifos) {
              int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
            }
            peer.close(1000, "");
            return done.load();
          },
          std::chrono::minutes(2));
      loop.join();
      ws_client::upload::before_open() = nullptr;
    }
  } cleanup{{root / "piped/a.txt", root / "asked.txt"}, peer, loop_thread, loop_done};

  ASSERT_TRUE(peer.wait_messages(0, 1));
  int n = 0;
  for (auto& c : cases) {
    const std::string id = "swap" + std::to_string(++n);
    peer.send_text(
        json(
            {{"type", "upload_request"}, {"request_id", id}, {"paths", {c.request}}, {"workspace_root", root.string()}})
            .dump());
    std::string end;
    std::vector<std::string> chunks;
    const bool ended = peer.wait_until(
        [&] {
          chunks.clear();
          for (auto& m : peer.connection(0).messages) {
            auto j = json::parse(m.data, nullptr, false);
            if (!j.is_object() || j.value("request_id", "") != id) continue;
            if (j["type"] == "upload_chunk") chunks.push_back(m.data);
            if (is_end_type(j.value("type", ""))) end = m.data;
          }
          return !end.empty();
        },
        20);
    ASSERT_TRUE(ended) << c.file << ": no end frame";
    EXPECT_TRUE(chunks.empty()) << c.file << ": " << chunks.front().substr(0, 200);
    EXPECT_EQ(json::parse(end), json({{"type", "upload_failed"},
                                      {"request_id", id},
                                      {"error", "io_error"},
                                      {"details", (root / c.file).string() + ": " + c.why}}));
  }
  for (auto& m : peer.connection(0).messages) {
    EXPECT_EQ(m.data.find(util::base64::encode("OUTSIDE-SECRET").substr(0, 16)), std::string::npos);
    EXPECT_EQ(m.data.find(util::base64::encode("OTHER-FILE").substr(0, 12)), std::string::npos);
  }

  // Nothing holds the session: it ends with the connection and the loop dials again.
  peer.close(1000, "");
  EXPECT_TRUE(peer.wait_until([&] { return peer.connection_count() >= 2; })) << "no reconnect";
  EXPECT_EQ(peer.connection_count(), 2u);
  peer.close(1000, "");
  EXPECT_TRUE(testsupport::wait_until([&] { return loop_done.load(); }));
}

// Every frame one upload request sends, through a queue of its own: the
// upload task the session starts, without the socket.
std::vector<std::string> upload_frames(ws_client::upload::Request req) {
  auto q = ws_client::make_outbound_queue(8);
  asio::co_spawn(runtime::io(), ws_client::upload::handle(std::move(req), std::move(q.sender)), asio::detached);
  auto drain = [](ws_client::OutboundReceiver rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto m = co_await rx.recv()) out.push_back(std::move(m->data));
    co_return out;
  };
  return asio::co_spawn(runtime::io(), drain(std::move(q.receiver)), asio::use_future).get();
}

// The flipping files of the jail's race, uploaded in sandboxed mode: the jail
// checks the requested path and the open comes after, so each upload races
// the swap. No upload may send the secret, whether the kernel opens beneath
// the root (openat2) or the walk does.
struct UploadRace : ::testing::TestWithParam<bool> {
  void SetUp() override { tools::sandbox::walk_only() = GetParam(); }
  void TearDown() override { tools::sandbox::walk_only() = false; }
};

TEST_P(UploadRace, AFileSwappedForALinkAfterTheCheckIsNeverSent) {
  constexpr int kUploads = 2000;  // per swapped file
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  testsupport::LinkSwapper swapper;
  const fs::path root = swapper.root();
  const std::string secret_b64 = util::base64::encode("OUTSIDE-SECRET");
  const std::string inside_b64 = util::base64::encode("INSIDE");

  int uploads = 0, sent = 0;
  int leaks[2] = {0, 0};  // swapped, flipped
  for (int i = 0; i < 2 * kUploads && std::chrono::steady_clock::now() < deadline; ++i) {
    ws_client::upload::Request req;
    req.request_id = "race" + std::to_string(i);
    req.paths = {i % 2 ? "flip.txt" : "swap.txt"};
    req.workspace_root = root.string();
    auto frames = upload_frames(std::move(req));
    ++uploads;
    ASSERT_FALSE(frames.empty()) << "no end frame";
    EXPECT_TRUE(is_end_type(json::parse(frames.back()).value("type", ""))) << frames.back();
    for (const auto& f : frames) {
      if (f.find(secret_b64) != std::string::npos) ++leaks[i % 2];
      if (f.find(inside_b64) != std::string::npos) ++sent;
    }
  }
  RecordProperty("uploads", uploads);
  RecordProperty("flipped_leaks", leaks[1]);
  RecordProperty("swapped_leaks", leaks[0]);
  EXPECT_EQ(leaks[0] + leaks[1], 0) << leaks[1] << " flipped and " << leaks[0] << " swapped of " << uploads
                                    << " uploads";
  // The race ran: both files changed under the uploads, and some went through.
  EXPECT_GE(uploads, 2 * kUploads / 4);
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(swapper.ran()) << swapper.flips() << " flips, " << swapper.exchanges() << " exchanges";
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, UploadRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
