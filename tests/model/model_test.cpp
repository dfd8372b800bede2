// model/verify.sh must be able to fail: each check runs as a CTest row of its
// own (tests/model/CMakeLists.txt), and a green row means something only if
// verify.sh turns red when a check comes out other than expected. Here it runs
// on a copy of the models with the barrier fault switched the wrong way round.
#include "harness.h"
#include "need.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string model_dir = QOX_MODEL_DIR;
constexpr int SKIPPED = 77;   // verify.sh: spin or cc is missing

struct VerifyRun {
    int status = -1;        // exit status of verify.sh
    std::string output;     // its stdout and stderr
};

// Runs verify.sh with CI cleared, so that a missing tool comes back as its
// exit 77 and the case decides (QT_CANNOT_RUN); env_prefix sets more.
VerifyRun run_verify(const std::string &dir, const std::string &check, const std::string &env_prefix = "")
{
    const std::string command = "CI= " + env_prefix + " /bin/sh '" + dir + "/verify.sh' " + check + " 2>&1";
    VerifyRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, got);
    const int wait_status = pclose(pipe);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return run;
}

class ModelVerify : public testing::Test {
protected:
    qt::TempDir copy;

    void SetUp() override
    {
        for (const auto &entry : std::filesystem::directory_iterator(model_dir))
            std::filesystem::copy(entry.path(), copy.path + "/" + entry.path().filename().string());
    }

    void replace_in_sync(const std::string &from, const std::string &to)
    {
        const std::string path = copy.file("sync.pml");
        std::string model = qt::read_whole_file(path);
        const size_t at = model.find(from);
        ASSERT_NE(std::string::npos, at);
        model.replace(at, from.size(), to);
        qt::write_whole_file(path, model);
    }
};

TEST_F(ModelVerify, FailsWhenAFaultIsNotFound)
{
    replace_in_sync("#ifdef BROKEN_BARRIER_IF", "#ifdef BARRIER_FAULT_LEFT_OUT");
    const VerifyRun run = run_verify(copy.path, "barrier-no-loop");
    if (run.status == SKIPPED)
        QT_CANNOT_RUN(run.output);
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("the fault was not found")) << run.output;
}

TEST_F(ModelVerify, FailsWhenAModelDoesNotHold)
{
    replace_in_sync("#ifdef BROKEN_BARRIER_IF", "#ifndef BROKEN_BARRIER_IF");
    const VerifyRun run = run_verify(copy.path, "barrier");
    if (run.status == SKIPPED)
        QT_CANNOT_RUN(run.output);
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("found: assertion violated")) << run.output;
}

TEST_F(ModelVerify, RefusesAnUnknownCheck)
{
    const VerifyRun run = run_verify(copy.path, "no-such-check");
    if (run.status == SKIPPED)
        QT_CANNOT_RUN(run.output);
    EXPECT_EQ(2, run.status) << run.output;
}

// Without spin a check cannot run: a skip (77) with the reason, and under
// CI=true, where every check must run, a failure with it.
TEST_F(ModelVerify, AMissingToolIsASkipAndUnderCiAFailure)
{
    qt::TempDir empty_path;
    const VerifyRun skipped = run_verify(copy.path, "barrier", "PATH='" + empty_path.path + "'");
    EXPECT_EQ(SKIPPED, skipped.status) << skipped.output;
    EXPECT_NE(std::string::npos, skipped.output.find("spin is not installed")) << skipped.output;

    const VerifyRun failed = run_verify(copy.path, "barrier", "CI=true PATH='" + empty_path.path + "'");
    EXPECT_EQ(1, failed.status) << failed.output;
    EXPECT_NE(std::string::npos, failed.output.find("cannot run under CI=true: spin is not installed"))
        << failed.output;
}

} // namespace
