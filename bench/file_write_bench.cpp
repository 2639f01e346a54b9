// write_file and edit_file calls end to end on a file of the agent's own
// user: a plain file (replaced by rename), one carrying a user extended
// attribute and an access list (replaced, both carried over and read back),
// and one with a second hard link (written in place).
//
//   build/bench/file_write_bench
//
// Arg: the file's size in bytes.
#include <benchmark/benchmark.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/dispatch/dispatch.h"
#include "util/runtime.h"

namespace {

namespace fs = std::filesystem;

enum Kind { kPlain, kAttributes, kLinked };

struct Folder {
  fs::path root;
  Folder() {
    char tmpl[] = "/tmp/vornik-bench-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
  }
  ~Folder() { fs::remove_all(root); }
};

Folder& folder() {
  static Folder f;
  return f;
}

tools::DispatchDone dispatch(const std::string& tool, tools::json args) {
  auto fut = boost::asio::co_spawn(runtime::io(),
                                   tools::dispatch(tool, std::move(args), "sandboxed", folder().root.string(), 60000),
                                   boost::asio::use_future);
  return std::get<tools::DispatchDone>(fut.get().v);
}

// The file, made fresh with its kind's extras; false when this machine cannot give them.
bool make(const fs::path& p, Kind kind, const std::string& content) {
  fs::remove(p);
  fs::remove(p.string() + ".link");
  std::ofstream(p, std::ios::binary) << content;
  if (kind == kLinked) fs::create_hard_link(p, p.string() + ".link");
  if (kind == kAttributes) {
    const char tag[] = "blue";
    if (::setxattr(p.c_str(), "user.tag", tag, sizeof tag - 1, 0) != 0) return false;
    std::string cmd = "setfacl -m u:nobody:rw,g::- '" + p.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
  }
  return true;
}

void BM_WriteFile(benchmark::State& state, Kind kind) {
  const auto size = static_cast<size_t>(state.range(0));
  fs::path p = folder().root / ("write-" + std::to_string(kind) + ".txt");
  std::string a(size, 'a'), b(size, 'b');
  if (!make(p, kind, a)) return state.SkipWithError("extended attributes or setfacl unavailable here");
  bool flip = false;
  for (auto _ : state) {
    auto done = dispatch("write_file", {{"path", p.string()}, {"content", flip ? a : b}});
    if (!done.ok) return state.SkipWithError("write_file failed");
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_EditFile(benchmark::State& state, Kind kind) {
  const auto size = static_cast<size_t>(state.range(0));
  fs::path p = folder().root / ("edit-" + std::to_string(kind) + ".txt");
  std::string content(size, 'x');
  content.replace(size / 2, 3, "one");
  if (!make(p, kind, content)) return state.SkipWithError("extended attributes or setfacl unavailable here");
  bool flip = false;
  for (auto _ : state) {
    auto done =
        dispatch("edit_file",
                 {{"path", p.string()}, {"old_string", flip ? "two" : "one"}, {"new_string", flip ? "one" : "two"}});
    if (!done.ok) return state.SkipWithError("edit_file failed");
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(BM_WriteFile, plain, kPlain)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteFile, xattr_acl, kAttributes)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteFile, hard_linked, kLinked)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditFile, plain, kPlain)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditFile, xattr_acl, kAttributes)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditFile, hard_linked, kLinked)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
