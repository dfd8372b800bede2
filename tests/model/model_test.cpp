// Runs the spin checks of model/verify.sh one by one and reads pan's own
// report: the models of both programs must hold, and every fault put into
// them on purpose must be found, with the kind of error it stands for.
#include "harness.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

const std::string model_dir = QOX_MODEL_DIR;

bool have_tool(const char *name)
{
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(probe.c_str()) == 0;
}

struct VerifyRun {
    int status = -1;        // exit status of verify.sh
    std::string output;     // its stdout and stderr
};

VerifyRun run_verify(const std::string &dir, const std::string &args, bool keep)
{
    const std::string command = std::string(keep ? "KEEP=1 " : "") + "sh '" + dir +
                                "/verify.sh' " + args + " 2>&1";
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

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// The word right after the first `label` in text, or "" when there is none.
std::string word_after(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return "";
    const size_t from = at + label.size();
    return text.substr(from, text.find_first_of(" \t\n", from) - from);
}

// The number right in front of the first `label` in text, or "".
std::string number_before(const std::string &text, const std::string &label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos)
        return "";
    size_t from = at;
    while (from > 0 && isdigit(static_cast<unsigned char>(text[from - 1])))
        --from;
    return text.substr(from, at - from);
}

#define SKIP_WITHOUT_SPIN()                                                          \
    do {                                                                             \
        if (!have_tool("spin") || !have_tool("cc"))                                  \
            GTEST_SKIP() << "spin or cc is not installed (Debian packages spin, gcc)"; \
    } while (0)

struct Check {
    const char *name;
    const char *error;      // nullptr: must hold; else what pan must report
};

void PrintTo(const Check &check, std::ostream *out)
{
    *out << check.name;
}

class ModelCheck : public testing::TestWithParam<Check> {};

TEST_P(ModelCheck, ComesOutAsExpected)
{
    SKIP_WITHOUT_SPIN();
    const Check &check = GetParam();
    const VerifyRun run = run_verify(model_dir, check.name, true);

    const std::string work = word_after(run.output, "work directory ");
    ASSERT_FALSE(work.empty()) << run.output;
    const std::string pan = read_file(work + "/" + check.name + "/pan.out");
    std::filesystem::remove_all(work);

    EXPECT_EQ(0, run.status) << run.output;
    const std::string errors = word_after(pan, "errors: ");
    ASSERT_FALSE(errors.empty()) << pan;
    EXPECT_EQ(std::string::npos, pan.find("max search depth too small")) << pan;
    const std::string states = number_before(pan, " states, stored");
    ASSERT_FALSE(states.empty()) << pan;
    EXPECT_GT(std::stoul(states), 0u);

    if (!check.error) {
        EXPECT_EQ("0", errors) << pan;
        EXPECT_NE(std::string::npos, run.output.find(" holds ")) << run.output;
    } else {
        EXPECT_NE("0", errors) << pan;
        EXPECT_NE(std::string::npos, pan.find(std::string("pan:1: ") + check.error)) << pan;
        EXPECT_NE(std::string::npos, run.output.find(" found ")) << run.output;
    }
}

const Check checks[] = {
    {"barrier", nullptr},
    {"barrier-no-loop", "assertion violated (arrivals>="},
    {"alarm-safety", nullptr},
    {"alarm-quit-ends", nullptr},
    {"alarm-stop-ends", nullptr},
    {"alarm-wait-no-test", "invalid end state"},
    {"alarm-wait-no-test-quit-ends", "acceptance cycle"},
    {"alarm-stale-quit", "assertion violated  !(quit_at_release)"},
    {"alarm-fail-no-quit", "acceptance cycle"},
    {"alarm-strict-stop", "assertion violated  !(stop_taken)"},
    {"control-safety", nullptr},
    {"control-quit-ends", nullptr},
    {"control-stop-ends", nullptr},
    {"control-wait-no-test", "invalid end state"},
    {"control-no-quit-broadcast", "acceptance cycle"},
    {"control-fail-no-quit", "acceptance cycle"},
};

INSTANTIATE_TEST_SUITE_P(Models, ModelCheck, testing::ValuesIn(checks),
                         [](const testing::TestParamInfo<Check> &param) {
                             std::string name = param.param.name;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// verify.sh itself must fail when a check does not come out as expected: a
// copy of the models with the barrier fault switched the other way round.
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
        std::string text = read_file(path);
        const size_t at = text.find(from);
        ASSERT_NE(std::string::npos, at);
        text.replace(at, from.size(), to);
        write_file(path, text);
    }
};

TEST_F(ModelVerify, FailsWhenAFaultIsNotFound)
{
    SKIP_WITHOUT_SPIN();
    replace_in_sync("#ifdef BROKEN_BARRIER_IF", "#ifdef BARRIER_FAULT_LEFT_OUT");
    const VerifyRun run = run_verify(copy.path, "barrier-no-loop", false);
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("the fault was not found")) << run.output;
}

TEST_F(ModelVerify, FailsWhenAModelDoesNotHold)
{
    SKIP_WITHOUT_SPIN();
    replace_in_sync("#ifdef BROKEN_BARRIER_IF", "#ifndef BROKEN_BARRIER_IF");
    const VerifyRun run = run_verify(copy.path, "barrier", false);
    EXPECT_EQ(1, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("found: assertion violated")) << run.output;
}

} // namespace
