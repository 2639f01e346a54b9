// The file tools through the real binary's test-tool command.
#include <gtest/gtest.h>

#include "support/support.h"
#include "tools/core/types.h"

TEST(FileToolsBinary, ReadFileAndGlobWithoutRoot) {
  std::string host = testsupport::read_file("/etc/hostname");
  auto read = testsupport::run_agent({"test-tool", "read_file", R"({"path":"/etc/hostname"})"});
  tools::json result = {{"content", host}, {"path", "/etc/hostname"}, {"size", host.size()}, {"truncated", false}};
  EXPECT_EQ(read.out, R"({"error":null,"ok":true,"result":)" + result.dump() + "}\n");
  EXPECT_EQ(read.exit_code, 0) << read.err;

  auto glob = testsupport::run_agent({"test-tool", "glob", R"({"pattern":"*"})"});
  EXPECT_EQ(glob.out,
            R"({"error":"invalid_args: glob requires a workspace_root from the dispatcher","ok":false,"result":null})"
            "\n");
  EXPECT_EQ(glob.exit_code, 1);
}
