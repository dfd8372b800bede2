// What a user gets from cmake --install and from the Debian package: the
// programs, the launcher, the manual pages and the docs, in place, with their
// modes, and working from where they were put; and what make install and
// make package build for it (only that, optimised, stripped), with the
// package checked by Debian's lintian.
#include "harness.h"
#include "need.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

const std::string build_dir = QOX_BUILD_DIR;
const std::string source_dir = QOX_SOURCE_DIR;
const std::string version = QOX_VERSION;

const char *const program_names[] = {"qox-alrm", "qox-ctrl", "qox-pair"};
const char *const page_names[] = {"qox-alrm", "qox-ctrl", "qox-pair"};
// Under the prefix (share/...), each with the source it is made from; the
// .gz ones are gzip -9n of their source.
struct DataFile {
    const char *installed;
    const char *source;
};
const DataFile data_files[] = {
    {"share/doc/qox/copyright", "packaging/copyright"},
    {"share/doc/qox/changelog.gz", "packaging/changelog"},
    {"share/lintian/overrides/qox", "packaging/lintian-overrides"},
};

std::string page_source(const std::string &name) { return source_dir + "/man/" + name + ".1"; }

struct Ran {
    bool ended = false;
    int status = -1;
    std::string out;
    std::string err;
    bool ok() const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

std::string describe(const Ran &r)
{
    std::ostringstream s;
    if (!r.ended)
        s << "did not end in time";
    else if (WIFEXITED(r.status))
        s << "exit status " << WEXITSTATUS(r.status);
    else
        s << "ended by signal " << WTERMSIG(r.status);
    s << "\n--- stdout:\n" << r.out << "\n--- stderr:\n" << r.err;
    return s.str();
}

// Runs a command to its end within timeout_ms, collecting both outputs; one
// that overruns is killed by its pid.
Ran run(const std::vector<std::string> &argv, int timeout_ms, const std::vector<std::string> &env = {})
{
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = env;
    qt::Child child = qt::spawn(argv, options);
    qt::Stream out(child.out), err(child.err);
    const long long end = qt::now_ms() + timeout_ms;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && qt::now_ms() < end) {
        if (out_open)
            out_open = out.pump(20);
        if (err_open)
            err_open = err.pump(20);
    }
    Ran r;
    const long long left = end - qt::now_ms();
    r.ended = qt::wait_exit(child, left > 0 ? static_cast<int>(left) : 0);
    r.status = child.status;
    r.out = out.text;
    r.err = err.text;
    return r;
}

// Runs a command in dir, through the shell so that nothing here changes
// the test's own working directory.
Ran run_in(const std::string &dir, std::vector<std::string> argv, int timeout_ms)
{
    argv.insert(argv.begin(), {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir});
    return run(argv, timeout_ms);
}

std::optional<std::string> which(const std::string &name)
{
    std::string found = qt::find_in_path(name);
    if (found.empty())
        return std::nullopt;
    return found;
}

std::string trim(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string squeeze_blanks(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (!(c == ' ' && (out.empty() || out.back() == ' ')))
            out += c;
    return trim(out);
}

// Bold and underline reach a pipe as "X\bX" and "_\bX"; keep the letter.
std::string strip_overstrike(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\b') {
            if (!out.empty())
                out.pop_back();
        } else {
            out += c;
        }
    }
    return out;
}

// The text of the NAME section of a rendered page, on one line.
std::string name_section(const std::string &rendered)
{
    std::string text;
    bool inside = false;
    for (const std::string &line : qt::lines_of(strip_overstrike(rendered))) {
        if (inside && !line.empty() && line[0] != ' ')
            break;
        if (inside)
            text += " " + line;
        if (trim(line) == "NAME")
            inside = true;
    }
    return squeeze_blanks(text);
}

// The name and one-line description a page declares in its .Nm and .Nd.
std::pair<std::string, std::string> declared_name(const std::string &source)
{
    std::string name, description;
    for (const std::string &line : qt::lines_of(source)) {
        if (name.empty() && line.rfind(".Nm ", 0) == 0)
            name = trim(line.substr(4));
        if (description.empty() && line.rfind(".Nd ", 0) == 0)
            description = trim(line.substr(4));
    }
    return {name, description};
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

const std::string manifest_path = build_dir + "/install_manifest.txt";

// Held while a test installs from the build or packages it, so that two
// test processes never interleave around the build's install manifest.
struct BuildLock {
    int fd = open((build_dir + "/.install-test.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    BuildLock()
    {
        if (fd >= 0)
            flock(fd, LOCK_EX);
    }
    ~BuildLock()
    {
        if (fd >= 0)
            close(fd);
    }
    BuildLock(const BuildLock &) = delete;
    BuildLock &operator=(const BuildLock &) = delete;
};

// cmake --install rewrites the build's install_manifest.txt, the list that
// make uninstall removes: a real install's list must survive this test.
struct ManifestGuard {
    BuildLock lock;
    std::optional<std::string> saved = qt::read_file_if_there(manifest_path);
    ~ManifestGuard()
    {
        if (saved)
            qt::write_whole_file(manifest_path, *saved);
        else
            unlink(manifest_path.c_str());
    }
};

struct Install {
    Ran ran;
    std::vector<std::string> manifest;
};

Install install_into(const std::string &prefix)
{
    ManifestGuard guard;
    Install result;
    result.ran = run({QOX_CMAKE, "--install", build_dir, "--prefix", prefix}, 60000);
    for (const std::string &line : qt::lines_of(qt::read_file_if_there(manifest_path).value_or("")))
        if (!line.empty())
            result.manifest.push_back(line);
    return result;
}

class InstallTree : public ::testing::Test {
protected:
    qt::TempDir prefix;
    Install installed;

    void SetUp() override
    {
        installed = install_into(prefix.path);
        ASSERT_TRUE(installed.ran.ok()) << describe(installed.ran);
    }
    std::string bin(const std::string &name) const { return prefix.path + "/bin/" + name; }
    std::string page(const std::string &name) const
    {
        return prefix.path + "/share/man/man1/" + name + ".1.gz";
    }
};

TEST_F(InstallTree, PutsExactlyTheProgramsAndPagesInPlace)
{
    std::set<std::string> expected;
    for (const char *name : program_names) {
        const std::string path = bin(name);
        expected.insert(path);
        const mode_t mode = mode_of(path);
        EXPECT_TRUE(S_ISREG(mode)) << path;
        EXPECT_EQ(0755u, mode & 07777u) << path;
    }
    for (const char *name : page_names) {
        const std::string path = page(name);
        expected.insert(path);
        const mode_t mode = mode_of(path);
        EXPECT_TRUE(S_ISREG(mode)) << path;
        EXPECT_EQ(0644u, mode & 07777u) << path;
    }
    for (const DataFile &f : data_files) {
        const std::string path = prefix.path + "/" + f.installed;
        expected.insert(path);
        const mode_t mode = mode_of(path);
        EXPECT_TRUE(S_ISREG(mode)) << path;
        EXPECT_EQ(0644u, mode & 07777u) << path;
    }
    const std::set<std::string> listed(installed.manifest.begin(), installed.manifest.end());
    EXPECT_EQ(expected, listed) << "the install manifest is what make uninstall removes";

    EXPECT_EQ(qt::read_file_if_there(build_dir + "/bin/qox-pair"), qt::read_file_if_there(bin("qox-pair")));
    EXPECT_EQ(qt::read_file_if_there(build_dir + "/bin/qox-alrm"), qt::read_file_if_there(bin("qox-alrm")));
    EXPECT_EQ(qt::read_file_if_there(build_dir + "/bin/qox-ctrl"), qt::read_file_if_there(bin("qox-ctrl")));
}

TEST_F(InstallTree, PagesAreCompressedAsDebianDoes)
{
    const auto gzip = which("gzip");
    ASSERT_TRUE(gzip) << "gzip is needed to check the pages";
    for (const char *name : page_names) {
        const std::string compressed = qt::read_file_if_there(page(name)).value_or("");
        ASSERT_GE(compressed.size(), 10u) << name;
        // gzip -n: no file name in the header (flag bit 3) and no time stamp.
        EXPECT_EQ("\x1f\x8b\x08", compressed.substr(0, 3)) << name;
        EXPECT_EQ(0, compressed[3] & 0x08) << name << ": the header carries a file name";
        EXPECT_EQ(std::string(4, '\0'), compressed.substr(4, 4)) << name << ": the header carries a time";
        // -9: the best compression level is flagged in the header.
        EXPECT_EQ(2, compressed[8]) << name;

        const Ran unpacked = run({*gzip, "-dc", page(name)}, 10000);
        ASSERT_TRUE(unpacked.ok()) << describe(unpacked);
        EXPECT_EQ(qt::read_file_if_there(page_source(name)), unpacked.out) << name;
    }
}

// The docs are their sources, the changelog compressed like the pages; its
// latest entry is this version (a native package: no Debian revision).
TEST_F(InstallTree, DocsAreTheirSources)
{
    const auto gzip = which("gzip");
    ASSERT_TRUE(gzip) << "gzip is needed to check the changelog";
    for (const DataFile &f : data_files) {
        SCOPED_TRACE(f.installed);
        const std::string path = prefix.path + "/" + f.installed;
        const std::optional<std::string> source = qt::read_file_if_there(source_dir + "/" + f.source);
        ASSERT_TRUE(source);
        if (std::string(f.installed).find(".gz") == std::string::npos) {
            EXPECT_EQ(source, qt::read_file_if_there(path));
            continue;
        }
        const std::string compressed = qt::read_file_if_there(path).value_or("");
        ASSERT_GE(compressed.size(), 10u);
        EXPECT_EQ(0, compressed[3] & 0x08) << "the header carries a file name";
        EXPECT_EQ(std::string(4, '\0'), compressed.substr(4, 4)) << "the header carries a time";
        const Ran unpacked = run({*gzip, "-dc", path}, 10000);
        ASSERT_TRUE(unpacked.ok()) << describe(unpacked);
        EXPECT_EQ(source, unpacked.out);
        EXPECT_EQ(0u, unpacked.out.rfind("qox (" + version + ") ", 0)) << unpacked.out;
    }
}

TEST_F(InstallTree, UninstallRemovesWhatTheManifestLists)
{
    const auto make = which("make");
    if (!make)
        QT_CANNOT_RUN("make is not installed");
    // make uninstall reads RELEASE/install_manifest.txt: give it this install's
    // list in a folder of its own, so the build's list stays as it is.
    qt::TempDir fake_build;
    std::string list;
    for (const std::string &line : installed.manifest)
        list += line + "\n";
    qt::write_whole_file(fake_build.file("install_manifest.txt"), list);

    const Ran removed = run({*make, "-s", "-C", source_dir, "uninstall", "RELEASE=" + fake_build.path}, 30000);
    ASSERT_TRUE(removed.ok()) << describe(removed);
    ASSERT_FALSE(installed.manifest.empty());
    for (const std::string &path : installed.manifest)
        EXPECT_EQ(0u, mode_of(path)) << path << " is still there";
}

TEST_F(InstallTree, InstalledLauncherHelpsAndRunsThePairFromThePrefix)
{
    const Ran help = run({bin("qox-pair"), "--help"}, 10000);
    ASSERT_TRUE(help.ok()) << describe(help);
    EXPECT_EQ(0u, help.out.rfind("usage: qox-pair [--bin DIR] [--logs DIR]\n", 0)) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("--logs DIR")) << help.out;

    // With nothing of the build on PATH the launcher must find the programs
    // beside itself. Its private FIFO folder goes into a temp dir of ours.
    qt::TempDir tmp;
    qt::SpawnOptions options;
    options.env = {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path};
    qt::Child pair = qt::spawn({bin("qox-pair")}, options);
    qt::Stream out(pair.out), err(pair.err);
    qt::write_bytes(pair.in, "e");
    EXPECT_TRUE(out.wait_for("Received: x", 15000)) << out.text << err.text;
    qt::write_bytes(pair.in, "q");
    ASSERT_TRUE(qt::wait_exit(pair, 20000)) << out.text << err.text;
    EXPECT_TRUE(WIFEXITED(pair.status) && WEXITSTATUS(pair.status) == 0) << err.text;
}

TEST_F(InstallTree, InstalledPagesRenderWithTheirNames)
{
    std::map<std::string, std::vector<std::string>> renderers;
    if (const auto man = which("man"))
        renderers["man"] = {*man, "-l", "-P", "cat"};
    if (const auto mandoc = which("mandoc"))
        renderers["mandoc"] = {*mandoc, "-Tascii"};
    if (renderers.empty())
        QT_CANNOT_RUN("neither man nor mandoc is installed (Debian packages man-db, mandoc)");

    for (const char *name : page_names) {
        const auto [nm, nd] = declared_name(qt::read_file_if_there(page_source(name)).value_or(""));
        ASSERT_EQ(name, nm) << "first .Nm of " << page_source(name);
        ASSERT_FALSE(nd.empty()) << "no .Nd in " << page_source(name);
        for (const auto &[tool, argv] : renderers) {
            std::vector<std::string> command = argv;
            command.push_back(page(name));
            const Ran shown = run(command, 30000, {"LC_ALL=C", "MANWIDTH=80", "MANPAGER=cat"});
            ASSERT_TRUE(shown.ok()) << tool << " " << name << ": " << describe(shown);
            EXPECT_EQ("", shown.err) << tool << " complains about " << name;
            // man writes "name -- text" in the C locale, mandoc "name - text".
            const std::string section = name_section(shown.out);
            EXPECT_TRUE(section == nm + " - " + nd || section == nm + " -- " + nd)
                << tool << " " << name << ": NAME reads \"" << section << "\"";
        }
    }
}

TEST(InstallPages, SourcesAreLintClean)
{
    const auto mandoc = which("mandoc");
    if (!mandoc)
        QT_CANNOT_RUN("mandoc is not installed (Debian package mandoc; .ci/run installs it)");
    // Run beside the pages, so that their references to one another resolve.
    std::vector<std::string> command = {*mandoc, "-Tlint"};
    for (const char *name : page_names)
        command.push_back(std::string(name) + ".1");
    const Ran lint = run_in(source_dir + "/man", command, 30000);
    ASSERT_TRUE(lint.ended) << describe(lint);

    // Two notices speak of this machine's manual database, not of our pages:
    // a system page (mkfifo(1), fifo(7), ...) present without an index
    // entry, and, where a system page is not installed at all, its reference.
    // A reference to one of our own pages must always resolve.
    std::vector<std::string> findings, machine_notices;
    for (const std::string &line : qt::lines_of(lint.out + lint.err)) {
        if (line.empty())
            continue;
        const bool stale_index = line.find("outdated mandoc.db lacks") != std::string::npos;
        const size_t xr = line.find("STYLE: referenced manual not found: Xr ");
        const bool missing_system_page = xr != std::string::npos && line.find("Xr qox-", xr) == std::string::npos;
        if (stale_index || missing_system_page)
            machine_notices.push_back(line);
        else
            findings.push_back(line);
    }
    for (const std::string &notice : machine_notices)
        std::cout << "machine notice, not counted: " << notice << "\n";
    std::string all;
    for (const std::string &line : findings)
        all += line + "\n";
    EXPECT_TRUE(findings.empty()) << all;
    // mandoc exits 1 for style notes only, which here can only be the
    // missing system pages above; anything worse shows as 2 or more.
    ASSERT_TRUE(WIFEXITED(lint.status)) << describe(lint);
    const bool style_notes = std::any_of(machine_notices.begin(), machine_notices.end(), [](const std::string &l) {
        return l.find("STYLE:") != std::string::npos;
    });
    EXPECT_EQ(style_notes ? 1 : 0, WEXITSTATUS(lint.status)) << describe(lint);
}

// Fields of dpkg-deb -I: " Name: value" lines of the control file.
std::map<std::string, std::string> control_fields(const std::string &info)
{
    std::map<std::string, std::string> fields;
    for (const std::string &line : qt::lines_of(info)) {
        const std::string text = trim(line);
        const size_t colon = text.find(": ");
        if (colon != std::string::npos && line.rfind(" ", 0) == 0 && text.find(' ') > colon)
            fields.emplace(text.substr(0, colon), text.substr(colon + 2));
    }
    return fields;
}

std::vector<std::string> files_in(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                found.push_back(name);
        }
        closedir(d);
    }
    return found;
}

TEST(InstallPackage, DebianPackageHoldsProgramsAndPagesUnderUsr)
{
    const auto dpkg_deb = which("dpkg-deb");
    if (!dpkg_deb)
        QT_CANNOT_RUN("dpkg-deb is not installed (Debian package dpkg)");
    if (access(QOX_CPACK, X_OK) != 0)
        QT_CANNOT_RUN(std::string("cpack is not installed at ") + QOX_CPACK);
    if (!which("dpkg-shlibdeps"))
        QT_CANNOT_RUN("dpkg-shlibdeps is not installed (Debian package dpkg-dev), so no Depends can be computed");

    // The package and cpack's staging tree go to a temp dir, not the build.
    qt::TempDir out;
    Ran packed;
    {
        // A package run must not touch the list of a real install, or make
        // uninstall would then remove the files under /usr that it names.
        BuildLock lock;
        const std::optional<std::string> before = qt::read_file_if_there(manifest_path);
        packed = run_in(build_dir, {QOX_CPACK, "-G", "DEB", "-B", out.path}, 110000);
        EXPECT_EQ(before, qt::read_file_if_there(manifest_path)) << "cpack rewrote " << manifest_path;
    }
    ASSERT_TRUE(packed.ok()) << describe(packed);
    const std::vector<std::string> debs = files_in(out.path, ".deb");
    ASSERT_EQ(1u, debs.size()) << packed.out;
    EXPECT_EQ(0u, debs[0].rfind("qox_" + version + "_", 0)) << debs[0];
    const std::string deb = out.file(debs[0]);

    const Ran contents = run({*dpkg_deb, "-c", deb}, 30000);
    ASSERT_TRUE(contents.ok()) << describe(contents);
    std::map<std::string, std::string> listed;   // path -> "mode owner"
    for (const std::string &line : qt::lines_of(contents.out)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        if (fields >> mode >> owner >> size >> date >> time >> path) {
            listed[path] = mode + " " + owner;
            EXPECT_TRUE(path == "./" || path.rfind("./usr/", 0) == 0) << path << " lies outside /usr";
        }
    }
    for (const char *name : program_names)
        EXPECT_EQ("-rwxr-xr-x root/root", listed[std::string("./usr/bin/") + name]) << contents.out;
    for (const char *name : page_names)
        EXPECT_EQ("-rw-r--r-- root/root", listed[std::string("./usr/share/man/man1/") + name + ".1.gz"])
            << contents.out;
    for (const DataFile &f : data_files)
        EXPECT_EQ("-rw-r--r-- root/root", listed[std::string("./usr/") + f.installed]) << contents.out;

    const Ran info = run({*dpkg_deb, "-I", deb}, 30000);
    ASSERT_TRUE(info.ok()) << describe(info);
    std::map<std::string, std::string> control = control_fields(info.out);
    EXPECT_EQ("qox", control["Package"]) << info.out;
    EXPECT_EQ(version, control["Version"]) << info.out;
    EXPECT_NE(std::string::npos, control["Maintainer"].find('@')) << info.out;
    EXPECT_NE(std::string::npos, control["Depends"].find("libc6")) << info.out;
    EXPECT_FALSE(control["Description"].empty()) << info.out;

    // What the package unpacks to is what the sources say.
    qt::TempDir root;
    const Ran unpacked = run({*dpkg_deb, "-x", deb, root.path}, 30000);
    ASSERT_TRUE(unpacked.ok()) << describe(unpacked);
    const auto gzip = which("gzip");
    ASSERT_TRUE(gzip);
    for (const char *name : page_names) {
        const Ran page = run({*gzip, "-dc", root.path + "/usr/share/man/man1/" + name + ".1.gz"}, 10000);
        ASSERT_TRUE(page.ok()) << describe(page);
        EXPECT_EQ(qt::read_file_if_there(page_source(name)), page.out) << name;
    }
    // The package strips its programs: its launcher must run and say what the build's says.
    const Ran packaged_help = run({root.path + "/usr/bin/qox-pair", "--help"}, 10000);
    EXPECT_TRUE(packaged_help.ok()) << describe(packaged_help);
    EXPECT_EQ(run({build_dir + "/bin/qox-pair", "--help"}, 10000).out, packaged_help.out);
    // Both paths given and missing: it must load and run to its exit 100.
    const Ran alarm = run({root.path + "/usr/bin/qox-alrm", root.file("none.in"), root.file("none.out")}, 10000);
    EXPECT_TRUE(alarm.ended && WIFEXITED(alarm.status) && WEXITSTATUS(alarm.status) == 100)
        << "the packaged qox-alrm does not run: " << describe(alarm);
}

// ---------------------------------------------------------------------------
// make install and make package, each from a release folder of its own.

// The sections of a 64-bit ELF image by name: offset and size in the file.
// Empty when it is not one.
std::map<std::string, std::pair<size_t, size_t>> elf_section_table(const std::string &image)
{
    std::map<std::string, std::pair<size_t, size_t>> table;
    Elf64_Ehdr eh;
    if (image.size() < sizeof eh || image.compare(0, SELFMAG, ELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64)
        return table;
    memcpy(&eh, image.data(), sizeof eh);
    const auto header = [&](size_t k) {
        Elf64_Shdr sh{};
        const size_t at = eh.e_shoff + k * sizeof sh;
        if (at + sizeof sh <= image.size())
            memcpy(&sh, image.data() + at, sizeof sh);
        return sh;
    };
    const Elf64_Shdr strings = header(eh.e_shstrndx);
    for (size_t k = 0; k < eh.e_shnum; k++) {
        const Elf64_Shdr sh = header(k);
        const size_t at = strings.sh_offset + sh.sh_name;
        if (at < image.size())
            table[image.c_str() + at] = {sh.sh_offset, sh.sh_size};
    }
    return table;
}

// The section names of a 64-bit ELF file; empty when it is not one.
std::set<std::string> elf_sections(const std::string &path)
{
    std::set<std::string> names;
    for (const auto &entry : elf_section_table(qt::read_file_if_there(path).value_or("")))
        names.insert(entry.first);
    return names;
}

// What the distribution's hardening leaves in a program: a read-only
// segment after relocation (relro), every symbol bound at start (bind-now),
// and calls to the checked variants of the C library's functions (fortify:
// __read_chk in place of read, ...), which it imports by name.
struct Hardening {
    bool relro = false;
    bool bind_now = false;
    bool fortified = false;
};

Hardening hardening_of(const std::string &path)
{
    const std::string image = qt::read_file_if_there(path).value_or("");
    Hardening h;
    const auto sections = elf_section_table(image);
    if (sections.empty())
        return h;
    Elf64_Ehdr eh;
    memcpy(&eh, image.data(), sizeof eh);
    for (size_t k = 0; k < eh.e_phnum; k++) {
        Elf64_Phdr ph{};
        const size_t at = eh.e_phoff + k * sizeof ph;
        if (at + sizeof ph > image.size())
            break;
        memcpy(&ph, image.data() + at, sizeof ph);
        if (ph.p_type == PT_GNU_RELRO)
            h.relro = true;
        if (ph.p_type != PT_DYNAMIC)
            continue;
        for (size_t d = ph.p_offset; d + sizeof(Elf64_Dyn) <= std::min(image.size(), ph.p_offset + ph.p_filesz);
             d += sizeof(Elf64_Dyn)) {
            Elf64_Dyn dyn;
            memcpy(&dyn, image.data() + d, sizeof dyn);
            if (dyn.d_tag == DT_BIND_NOW || (dyn.d_tag == DT_FLAGS && (dyn.d_un.d_val & DF_BIND_NOW)) ||
                (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_NOW)))
                h.bind_now = true;
        }
    }
    const auto dynstr = sections.find(".dynstr");
    if (dynstr != sections.end() && dynstr->second.first + dynstr->second.second <= image.size()) {
        std::istringstream names(image.substr(dynstr->second.first, dynstr->second.second));
        std::string name;
        while (std::getline(names, name, '\0'))
            if (name.rfind("__", 0) == 0 && name.size() > 6 && name.compare(name.size() - 4, 4, "_chk") == 0)
                h.fortified = true;
    }
    return h;
}

// What a build made: the ELF files and archives under dir, relative to it,
// leaving out CMake's own (under CMakeFiles: compiler checks, objects) and
// cpack's staging tree (_CPack_Packages: the installed files, packed).
void collect_built(const std::string &dir, const std::string &relative, std::set<std::string> &found)
{
    for (const std::string &name : qt::entries_of(dir)) {
        const std::string path = dir + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const mode_t mode = mode_of(path);
        if (S_ISDIR(mode)) {
            if (name != "CMakeFiles" && name != "_CPack_Packages")
                collect_built(path, rel, found);
        } else if (S_ISREG(mode)) {
            const std::string head = qt::read_file_if_there(path).value_or("").substr(0, 8);
            if (head.compare(0, SELFMAG, ELFMAG) == 0 || head == "!<arch>\n")
                found.insert(rel);
        }
    }
}

// All that a release folder holds after make install or make package: the
// three programs and the libraries they are linked from. No test program,
// toolkit, fault shim or benchmark.
const std::set<std::string> shipped_build = {
    "bin/qox-alrm", "bin/qox-ctrl", "bin/qox-pair",
    "libqox_common.a", "libqox_alarm_parts.a", "libqox_control_parts.a", "libqox_pair_parts.a",
};

std::set<std::string> built_in(const std::string &dir)
{
    std::set<std::string> built;
    collect_built(dir, "", built);
    return built;
}

// The bounds of the cases that build the project themselves. Measured on
// two cores (taskset -c 0,1) of a machine shared with other builds: make
// install and make package each 3 to 4 s from an empty folder, lintian on
// the package 3 s, the whole build without GoogleTest 23 s. Each case runs
// alone (RUN_SERIAL), and its builds use every core it is given.
const int MAKE_RELEASE_MS = 60000;
const int LINTIAN_MS = 60000;
const int MAKE_ALL_MS = 120000;

// make with this checkout's Makefile, outside any make that runs the suite.
Ran make_target(const std::string &make, const std::vector<std::string> &args, int timeout_ms)
{
    std::vector<std::string> argv = {make, "-s", "-C", source_dir};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, timeout_ms, {"MAKEFLAGS=", "MAKELEVEL=", "MFLAGS="});
}

bool is_stripped(const std::set<std::string> &sections)
{
    return !sections.empty() && !sections.count(".symtab") && !sections.count(".debug_info");
}

// make install builds the programs and the files beside them and nothing
// else, optimised, and installs the programs stripped.
TEST(MakeInstall, BuildsOnlyWhatItInstallsOptimisedAndStripped)
{
    const auto make = which("make");
    if (!make)
        QT_CANNOT_RUN("make is not installed");
    // The checks can tell: the suite's own build keeps its symbols, and it
    // is not fortified (the fault shim interposes the plain calls) nor
    // bound at start.
    ASSERT_FALSE(is_stripped(elf_sections(build_dir + "/bin/qox-alrm")));
    ASSERT_FALSE(hardening_of(build_dir + "/bin/qox-alrm").fortified);
    ASSERT_FALSE(hardening_of(build_dir + "/bin/qox-alrm").bind_now);

    qt::TempDir work;
    const std::string release = work.file("release"), prefix = work.file("prefix");
    const Ran installed = make_target(*make, {"install", "RELEASE=" + release, "PREFIX=" + prefix}, MAKE_RELEASE_MS);
    ASSERT_TRUE(installed.ok()) << describe(installed);
    EXPECT_EQ(shipped_build, built_in(release)) << "no test program, harness, fault shim or benchmark";

    const std::string cache = qt::read_file_if_there(release + "/CMakeCache.txt").value_or("");
    EXPECT_NE(std::string::npos, cache.find("\nCMAKE_BUILD_TYPE:STRING=Release\n"));
    for (const char *name : program_names) {
        const std::string path = prefix + "/bin/" + name;
        EXPECT_TRUE(is_stripped(elf_sections(path))) << path;
        const Hardening h = hardening_of(path);
        EXPECT_TRUE(h.relro) << path << ": no relro";
        EXPECT_TRUE(h.bind_now) << path << ": not bound at start (bind-now)";
        EXPECT_TRUE(h.fortified) << path << ": calls no checked function (fortify)";
    }
    const std::vector<std::string> listed = qt::lines_of(qt::read_file_if_there(release + "/install_manifest.txt").value_or(""));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), prefix + "/bin/qox-ctrl"))
        << "make uninstall reads this list";
    const Ran alarm = run({prefix + "/bin/qox-alrm", work.file("none.in"), work.file("none.out")}, 10000);
    EXPECT_TRUE(alarm.ended && WIFEXITED(alarm.status) && WEXITSTATUS(alarm.status) == 100) << describe(alarm);
}

// make package, from a release folder of its own: Debian's package checker
// finds no error and no warning (what it reports on purpose is overridden
// in the package, with the reasons, see packaging/lintian-overrides).
TEST(MakePackage, LintianReportsNoErrorsOrWarnings)
{
    const auto make = which("make");
    const auto lintian = which("lintian");
    if (!make)
        QT_CANNOT_RUN("make is not installed");
    if (!lintian)
        QT_CANNOT_RUN("lintian is not installed (Debian package lintian; .ci/run installs it)");
    if (!which("dpkg-shlibdeps"))
        QT_CANNOT_RUN("dpkg-shlibdeps is not installed (Debian package dpkg-dev), so no Depends can be computed");

    qt::TempDir work;
    const std::string release = work.file("release");
    const Ran packed = make_target(*make, {"package", "RELEASE=" + release}, MAKE_RELEASE_MS);
    ASSERT_TRUE(packed.ok()) << describe(packed);
    const std::vector<std::string> debs = files_in(release, ".deb");
    ASSERT_EQ(1u, debs.size()) << packed.out;
    // The package is an ar archive too.
    std::set<std::string> expected = shipped_build;
    expected.insert(debs[0]);
    EXPECT_EQ(expected, built_in(release)) << "no test program, harness, fault shim or benchmark";

    // Informational tags too (-I, --pedantic): the hardening ones among them
    // say that a program was built without the distribution's flags.
    const Ran checked = run({*lintian, "--pedantic", "-I", release + "/" + debs[0]}, LINTIAN_MS);
    ASSERT_TRUE(checked.ended) << describe(checked);
    std::string findings;
    for (const std::string &line : qt::lines_of(checked.out))
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 || line.find(" hardening-") != std::string::npos)
            findings += line + "\n";
    EXPECT_EQ("", findings) << describe(checked);
    EXPECT_TRUE(WIFEXITED(checked.status) && WEXITSTATUS(checked.status) == 0) << describe(checked);
}

// Without GoogleTest (hidden from CMake here) make builds the programs and
// make run runs the pair; make test stops with one line naming the packages.
TEST(MakeWithoutGoogleTest, BuildsAndRunsThePairAndTestNamesThePackages)
{
    const auto make = which("make");
    if (!make)
        QT_CANNOT_RUN("make is not installed");
    qt::TempDir work;
    const std::vector<std::string> hidden = {"BUILD=" + work.file("build"),
                                             "CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"};
    const auto with = [&](const std::string &target) {
        std::vector<std::string> args = hidden;
        args.insert(args.begin(), target);
        return args;
    };
    const Ran built = make_target(*make, with("all"), MAKE_ALL_MS);
    ASSERT_TRUE(built.ok()) << describe(built);
    for (const char *name : program_names)
        EXPECT_EQ(0755u, mode_of(work.file("build/bin/") + name) & 0777u) << name;

    const Ran tested = make_target(*make, with("test"), 60000);
    ASSERT_TRUE(tested.ended) << describe(tested);
    EXPECT_FALSE(tested.ok()) << describe(tested);
    // Our one line, then make's own note of the failed target.
    EXPECT_EQ("", tested.out) << describe(tested);
    const std::vector<std::string> said = qt::lines_of(tested.err);
    ASSERT_EQ(2u, said.size()) << describe(tested);
    EXPECT_NE(std::string::npos, said[0].find("libgtest-dev libgmock-dev")) << said[0];
    EXPECT_EQ(0u, said[1].rfind("make: ***", 0)) << said[1];

    // make run through pipes, as the installed launcher is driven above.
    std::vector<std::string> argv = {*make, "-s", "-C", source_dir};
    const std::vector<std::string> run_args = with("run");
    argv.insert(argv.end(), run_args.begin(), run_args.end());
    qt::TempDir tmp;
    qt::SpawnOptions options;
    options.env = {"MAKEFLAGS=", "MAKELEVEL=", "MFLAGS=", "TMPDIR=" + tmp.path};
    qt::Child pair = qt::spawn(argv, options);
    qt::Stream out(pair.out), err(pair.err);
    const auto launcher_said = [&err] { err.drain(500); return err.text; };
    // The start event's redraw is not promised (it may come before the
    // output thread's first wait), the events' are: "e" waits in the pipe
    // until qox-ctrl reads it. make run configures and checks the build
    // first: slow on a loaded machine.
    qt::write_bytes(pair.in, "e");
    ASSERT_TRUE(out.wait_for("Received: x", 120000)) << out.text << launcher_said();
    qt::write_bytes(pair.in, "q");
    ASSERT_TRUE(qt::wait_exit(pair, 20000)) << out.text << launcher_said();
    EXPECT_TRUE(WIFEXITED(pair.status) && WEXITSTATUS(pair.status) == 0) << launcher_said();
}

}  // namespace
