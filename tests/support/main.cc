#include <gtest/gtest.h>

#include <string>

#include "support/pgserver.h"

namespace {

// A suite run on PostgreSQL stores is skipped, saying why, where no server can be started.
class ServerEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!pgserver_test::OnServer()) return;
    std::string why;
    if (pgserver_test::Server::Get(&why) == nullptr)
      GTEST_SKIP() << "PostgreSQL suite skipped: " << why;
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ServerEnvironment());
  return RUN_ALL_TESTS();
}
