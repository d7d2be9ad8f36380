// The site's tools as a user meets them at a shell: --help on standard output with exit code 0
// in every tool and without side effects, and the checks of kvxpwd and carrow-site. Each case
// runs the real program.
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/com_registry.h"
#include "testing/loopback.h"
#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ToolHelp, OnStandardOutputWithExitCodeZero) {
    const struct {
        const char* program;
        const char* usage;
    } tools[] = {
        {CARROW_SITE, "usage: carrow-site passwd"},
        {CARROW_CMD, "usage: carrow-cmd INIFILE"},
        {KVXPWD, "usage: kvxpwd INIFILE KEY"},
        {HESTLE, "usage: hestle [--] TEXT"},
        {SUBSCRIBE, "usage: subscribe INIFILE"},
        {CRYPTO_TESTKEYS, "usage: crypto-testkeys"},
        {UPSTREAM, "usage: upstream [OPTIONS] INIFILE"},
    };
    for (const auto& tool : tools) {
        for (const char* word : {"--help", "-h"}) {
            if (std::string(tool.program) == UPSTREAM && std::string(word) == "-h") continue;
            TempDir dir("tool-help");
            CommandOptions options = in_folder(dir.dir());
            options.env = {"HESTLE_LOG=" + dir.path("hestle.log")};
            const CommandRun run = run_command({tool.program, word}, options);
            SCOPED_TRACE(std::string(tool.program) + " " + word);
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.out.rfind(tool.usage, 0), 0u) << run.out;
            EXPECT_EQ(run.err, "");
            // No alert recorded, no folder made: the folder stays empty.
            EXPECT_TRUE(fs::is_empty(dir.dir()));
        }
    }
}

// A word missing from or added to what a program takes is a usage error: the reason and the usage
// on standard error, exit code 2, and nothing done (no file written, no alert recorded, no INI file
// read or changed). The upstream tool names its INI file and points to its long usage instead.
TEST(ProgramArguments, AMissingOrExtraOneIsAUsageErrorAndNothingIsDone) {
    TempDir dir("tool-args");
    const std::string ini = "[Carrow]\nurl=nats://127.0.0.1:1\n[APPLICATION]\nNAME=A\n";
    dir.write("a.ini", ini);
    dir.write("b.ini", "");
    const auto refused = [](const std::string& name, const std::string& why) {
        return name + ": " + why + "\nusage: " + name + " ";
    };
    const struct {
        std::vector<std::string> argv;
        std::string err;  // how standard error begins
    } cases[] = {
        {{MERIDEL, "a.ini", "b.ini"}, refused("meridel", "extra argument 'b.ini'")},
        {{MERIDEL, "/createdb", "a.ini", "b.ini"}, refused("meridel", "extra argument 'b.ini'")},
        {{GAVREL, "a.ini", "b.ini"}, refused("gavrel", "extra argument 'b.ini'")},
        {{CARROW_CMD, "a.ini", "A.ds"}, refused("carrow-cmd", "missing argument")},
        {{CARROW_CMD, "a.ini", "HUB", "status"},
         refused("carrow-cmd", "address 'HUB' names no service (LOGIN.service)")},
        {{CARROW_CMD, "a.ini", "", "status"},
         refused("carrow-cmd", "address '' names no service (LOGIN.service)")},
        {{KVXPWD, "a.ini"}, refused("kvxpwd", "missing argument")},
        {{KVXPWD, "a.ini", "PASSWORD", "APPLICATION", "x"},
         refused("kvxpwd", "extra argument 'x'")},
        {{SUBSCRIBE, "a.ini", "Quote"}, refused("subscribe", "missing argument")},
        {{SUBSCRIBE, "a.ini", "Quote", "id", "id", "x"},
         refused("subscribe", "extra argument 'x'")},
        {{HESTLE}, refused("hestle", "missing argument")},
        {{HESTLE, "--", "-disk full", "KVX"}, refused("hestle", "missing argument")},
        {{HESTLE, "disk full", "KVX", "10", "x"}, refused("hestle", "extra argument 'x'")},
        {{OVESCRIPT, "a.ini", "b.ini"}, refused("ovescript", "extra argument 'b.ini'")},
        {{QUILLON, "a.ini", "b.ini"}, refused("quillon", "extra argument 'b.ini'")},
        {{PONDLE, "a.ini", "b.ini"}, refused("pondle", "extra argument 'b.ini'")},
        {{UPSTREAM}, "upstream: INIFILE missing\n(upstream --help"},
        {{UPSTREAM, "a.ini", "b.ini"}, "upstream: more than one INIFILE: 'a.ini' and 'b.ini'\n"},
    };
    CommandOptions options = in_folder(dir.dir());
    options.env = {"HESTLE_LOG=" + dir.path("hestle.log")};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        const CommandRun run = run_command(c.argv, options);
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.dir()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.ini", "b.ini"})) << "something was written";
    EXPECT_EQ(dir.read("b.ini"), "");
    EXPECT_EQ(dir.read("a.ini"), ini);
}

// Every program that takes an INI file says that a missing one is missing, names it, and ends
// with a non-zero code (the console clients: testclients/tests); gavrel without one names its
// default, the program's path with .ini.
TEST(ToolIniFile, MissingOneIsNamedWithANonZeroCode) {
    TempDir dir("tool-ini");
    const std::string ini = dir.path("nope.ini");
    const struct {
        std::vector<std::string> argv;
        std::string named;
    } runs[] = {
        {{MERIDEL, ini}, "nope.ini"},
        {{UPSTREAM, ini}, "nope.ini"},
        {{GAVREL, ini}, "nope.ini"},
        {{GAVREL}, std::string(GAVREL) + ".ini"},
        {{SUBSCRIBE, ini, "Quote", "id"}, "nope.ini"},
        {{CARROW_CMD, ini, "A.ds", "help"}, "nope.ini"},
        {{KVXPWD, ini, "PASSWORD"}, "nope.ini"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(testing::PrintToString(r.argv));
        const CommandRun run = run_command(r.argv, in_folder(dir.dir()));
        EXPECT_NE(run.code, 0) << run.err;
        EXPECT_NE(run.err.find(r.named), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
    }
}

// Every program that logs in with its INI file refuses at its start, naming the file and what in
// it is wrong, with a non-zero code: a section given twice (in any letter case: the second part
// would go unread), a site file that cannot be read, a login name missing from [APPLICATION].
// Nobody listens at the url: each ends before it would connect. A repeated section is said on
// standard error; the console clients report the rest as their Connection's Open does (on
// standard output).
TEST(ToolIniFile, StartRefusalsNameTheFileAndWhatIsWrong) {
    TempDir dir("tool-ini");
    CommandOptions options = in_folder(dir.dir());
    options.env = {"MERIDEL_COM_REGISTRY=" + registry_with_module(dir, OVELINK)};
    const std::string carrow = "[Carrow]\nurl=nats://127.0.0.1:1\n";
    const std::string login = "[APPLICATION]\nNAME=A\nPASSWORD=pw\n";
    const struct {
        const char* name;
        std::string ini;
        std::string said;
        bool on_stderr;  // by every program
    } cases[] = {
        {"a repeated section", carrow + login + "[Carrow]\nurl=nats://127.0.0.1:2\n",
         "section 'Carrow' in file 'ds.ini' is already present in file 'ds.ini'", true},
        {"a repeated section in another case",
         carrow + login + "[carrow]\nurl=nats://127.0.0.1:2\n",
         "cannot read the INI file ds.ini: section 'carrow' in file 'ds.ini' is already present",
         true},
        {"an unreadable site file", carrow + "directory=nope.dir\n" + login,
         "cannot read the site file 'nope.dir': No such file or directory", false},
        {"a misspelt NAME", carrow + "[APPLICATION]\nNAEM=A\nPASSWORD=pw\n",
         "the INI file ds.ini gives no login name: [APPLICATION] NAME is missing or empty", false},
    };
    const std::vector<std::string> programs[] = {
        {MERIDEL, "ds.ini"},
        {UPSTREAM, "ds.ini"},
        {GAVREL, "ds.ini"},
        {SUBSCRIBE, "ds.ini", "Quote", "id"},
        {CARROW_CMD, "ds.ini", "A.ds", "help"},
        {QUILLON, "ds.ini"},
        {PONDLE, "ds.ini"},
    };
    for (const auto& c : cases) {
        dir.write("ds.ini", c.ini);
        for (const auto& argv : programs) {
            SCOPED_TRACE(std::string(c.name) + ": " + argv[0]);
            const CommandRun run = run_command(argv, options);
            EXPECT_NE(run.code, 0) << run.out << run.err;
            const std::string& said = c.on_stderr ? run.err : run.out + run.err;
            EXPECT_NE(said.find(c.said), std::string::npos) << run.out << run.err;
        }
    }
}

// A file that is missing or holds a section twice, and a key no service reads, are refused.
TEST(Kvxpwd, RefusesMissingFilesAndUnknownKeysAndWritesOwnerOnly) {
    TempDir dir("kvxpwd");
    const std::string ini = dir.write("svc.ini", "[APPLICATION]\nNAME=A\n");
    chmod(ini.c_str(), 0644);
    // A second [application] hides its lines from the service: the password must not go there.
    const std::string twice_text = "[APPLICATION]\nNAME=A\n[application]\nSERVICE=x\n";
    const std::string twice = dir.write("twice.ini", twice_text);
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{dir.path("mising.ini"), "PASSWORD"},
         1,
         "kvxpwd: cannot use " + dir.path("mising.ini") + ": No such file or directory\n"},
        {{ini, "PASWORD"},
         2,
         "kvxpwd: unknown key 'PASWORD': a service reads its passwords from PASSWORD and "
         "EXTRAPASSWORD\n"},
        {{twice, "PASSWORD"},
         1,
         "kvxpwd: cannot read the INI file " + twice + ": section 'application' in file '" + twice +
             "' is already present in file '" + twice + "'\n"},
        {{ini, "extrapassword"}, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{KVXPWD};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandOptions options;
        options.input = "secret\n";
        const CommandRun run = run_command(argv, options);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir.path("mising.ini")));
    EXPECT_EQ(dir.read("twice.ini"), twice_text);
    EXPECT_NE(dir.read("svc.ini").find("extrapassword=@"), std::string::npos)
        << dir.read("svc.ini");
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Makes the site file site.dir in dir with the login A (password "pw"); false when passwd failed.
bool make_site(const TempDir& dir) {
    CommandOptions passwords;
    passwords.input = "pw\n\n";
    return run_command({CARROW_SITE, "passwd", dir.path("site.dir"), "A", "--cost", "4"}, passwords)
               .code == 0;
}

TEST(CarrowSite, ChecksNamesPasswordsPortsAndTheConfigFile) {
    TempDir dir("carrow-site");
    const std::string site = dir.path("site.dir");
    ASSERT_TRUE(make_site(dir));
    const std::string site_before = dir.read("site.dir");
    fs::create_directory(dir.path("work"));
    fs::create_symlink(dir.path("elsewhere.conf"), dir.path("work/nats-server.conf"));
    const struct {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string err;
    } cases[] = {
        {{"passwd", site, "B"}, "\n\n", 1, "carrow-site: no password given\n"},
        {{"passwd", site, "a=b"}, "pw\n\n", 1, "carrow-site: 'a=b' is not a valid login name\n"},
        {{"passwd", site, "a#b"}, "pw\n\n", 1, "carrow-site: 'a#b' is not a valid login name\n"},
        {{"passwd", site, "a b"}, "pw\n\n", 1, "carrow-site: 'a b' is not a valid login name\n"},
        {{"group", site, "G=x", "A"}, "", 1, "carrow-site: 'G=x' is not a valid group name\n"},
        {{"group", site, "G", "A=B"}, "", 1, "carrow-site: 'A=B' is not a valid login name\n"},
        {{"group", site, "Admin", "A", "NOSUCHLOGIN"},
         "",
         1,
         "carrow-site: 'NOSUCHLOGIN' is no login of " + site + " (carrow-site passwd adds one)\n"},
        {{"passwd", site, "B", "--cost", "4x"},
         "pw\n\n",
         1,
         "carrow-site: the cost must be from 4 to 31\n"},
        {{"node", site, "N1", "127.0.0.1", "4222x", "6222"}, "", 1, "carrow-site: bad port\n"},
        {{"config", site, "--port", "70000"},
         "",
         1,
         "carrow-site: bad port '70000': a number from 1 to 65535\n"},
        {{"config", site, "--port", "42x"},
         "",
         1,
         "carrow-site: bad port '42x': a number from 1 to 65535\n"},
        {{"serve", site, "--workdir", dir.path("work"), "--server", "/bin/true"},
         "",
         1,
         "carrow-site: " + dir.path("work/nats-server.conf") +
             " is a symbolic link: not written\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{CARROW_SITE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandOptions options;
        options.input = c.input;
        const CommandRun run = run_command(argv, options);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_EQ(dir.read("site.dir"), site_before) << "nothing refused reached the site file";
    EXPECT_FALSE(fs::exists(dir.path("elsewhere.conf"))) << "the link was followed";
}

// Every command refuses a switch it does not take, a switch without its value, one given twice
// and a word it does not take, with exit code 2, the reason and its usage on standard error,
// before it reads a password, writes the site file or starts anything: serve, given a free port
// and a missing work folder, makes no folder and runs no server there. After "--" a word that
// begins with '-' is a word (a login "-OPS").
TEST(CarrowSite, EveryCommandRefusesWhatItDoesNotTake) {
    TempDir dir("carrow-site");
    const std::string site = dir.path("site.dir");
    ASSERT_TRUE(make_site(dir));
    const std::string site_before = dir.read("site.dir");
    const int free_port = loopback_free_port();
    const std::string port = std::to_string(free_port), work = dir.path("work");
    const std::vector<std::string> serve{"serve", site, "--workdir", work};
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {with(serve, {"--port", port, "--bogus"}), "serve: unknown switch '--bogus'"},
        {with(serve, {"--port", port, "--frob", "x"}), "serve: unknown switch '--frob'"},
        {with(serve, {"--port"}), "serve: --port needs a value"},
        {with(serve, {"--port", port, "--host"}), "serve: --host needs a value"},
        {with(serve, {"--host", "--port", port}), "serve: --host needs a value"},
        {with(serve, {"--port", port, "--port", port}), "serve: --port is given twice"},
        {with(serve, {"--port", port, "extra"}), "serve: unexpected word 'extra'"},
        {{"serve"}, "serve: too few words"},
        {{"passwd", site, "NEWX", "--bogus"}, "passwd: unknown switch '--bogus'"},
        {{"passwd", site, "NEWX", "--cost"}, "passwd: --cost needs a value"},
        {{"passwd", site, "NEWX", "NEWY"}, "passwd: unexpected word 'NEWY'"},
        {{"passwd", site}, "passwd: too few words"},
        {{"group", site, "Grp", "A", "--bogus"}, "group: unknown switch '--bogus'"},
        {{"group", site}, "group: too few words"},
        {{"node", site, "N1", "--bogus"}, "node: unknown switch '--bogus'"},
        {{"node", site, "N1", "127.0.0.1", "4222"}, "node: too few words"},
        {{"node", site, "N1", "127.0.0.1", "4222", "6222", "x"}, "node: unexpected word 'x'"},
        {{"route", site, "--bogus"}, "route: unknown switch '--bogus'"},
        {{"route", site, "x"}, "route: unexpected word 'x'"},
        {{"limits", site, "--frob", "5"}, "limits: unknown switch '--frob'"},
        {{"limits", site, "--subscriptions"}, "limits: --subscriptions needs a value"},
        {{"limits", site, "--connections", "5", "x"}, "limits: unexpected word 'x'"},
        {{"config", site, "--bogus"}, "config: unknown switch '--bogus'"},
        {{"config", site, "--tls-cert"}, "config: --tls-cert needs a value"},
        {{"config", site, "x"}, "config: unexpected word 'x'"},
        {{"frob", site}, "unknown command 'frob'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        CommandOptions options;
        options.input = "pw\n\n";  // a password, were one read
        const CommandRun run = run_command(with({CARROW_SITE}, c.args), options);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        const std::string usage = c.args[0] == "frob" ? "usage: carrow-site passwd "
                                                      : "usage: carrow-site " + c.args[0] + " ";
        EXPECT_EQ(run.err.rfind("carrow-site: " + c.why + "\n" + usage, 0), 0u) << run.err;
    }
    EXPECT_EQ(dir.read("site.dir"), site_before) << "nothing refused reached the site file";
    EXPECT_FALSE(fs::exists(work)) << "a refused serve made its work folder";
    EXPECT_FALSE(loopback_port_open(free_port)) << "a refused serve left a server running";

    // "--" ends the switches.
    CommandOptions passwords;
    passwords.input = "pw\n\n";
    ASSERT_EQ(
        run_command({CARROW_SITE, "passwd", site, "--cost", "4", "--", "-OPS"}, passwords).code, 0);
    const CommandRun group = run_command({CARROW_SITE, "group", site, "Ops", "--", "-OPS", "A"});
    EXPECT_EQ(group.code, 0) << group.err;
    EXPECT_NE(dir.read("site.dir").find("Ops = -OPS, A"), std::string::npos)
        << dir.read("site.dir");
}

// Without --workdir, serve makes its own folder and removes it when the server ends; a missing
// --workdir it makes and keeps.
TEST(CarrowSite, ServeLeavesNoFolderBehindAndMakesAMissingWorkdir) {
    TempDir dir("carrow-site");
    const std::string site = dir.path("site.dir");
    ASSERT_TRUE(make_site(dir));
    // The stand-in server prints the configuration file it was given and ends.
    const std::string server = dir.write("server.sh", "#!/bin/sh\necho \"$2\"\n");
    chmod(server.c_str(), 0755);
    const CommandRun run = run_command({CARROW_SITE, "serve", site, "--server", server});
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(run.out.rfind("/tmp/carrow-site-", 0), 0u) << run.out;
    EXPECT_FALSE(fs::exists(fs::path(run.out.substr(0, run.out.size() - 1)).parent_path()));

    // A --workdir that is missing is made, with its parents, and kept.
    const std::string work = dir.path("new/work");
    const CommandRun kept = run_command({CARROW_SITE, "serve", site, "--workdir", work, "--server", server});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.out, work + "/nats-server.conf\n");
    EXPECT_TRUE(fs::exists(work + "/nats-server.conf"));
}

// serve runs the real server as its child: a stop asked by SIGTERM (the service manager's) or
// SIGINT ends both with exit code 0, with or without --workdir; killed, serve takes its server
// with it.
TEST(CarrowSite, ServeEndsWithZeroOnAStopAndNeverLeavesItsServer) {
    TempDir dir("carrow-site");
    const std::string site = dir.path("site.dir");
    ASSERT_TRUE(make_site(dir));
    const struct {
        int signal;
        bool workdir;
        int exit_code;  // -1: ended by the signal
    } cases[] = {{SIGTERM, true, 0}, {SIGTERM, false, 0}, {SIGINT, true, 0}, {SIGKILL, true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.workdir ? " with --workdir" : ""));
        const int port = loopback_free_port();
        std::vector<std::string> argv{CARROW_SITE, "serve", site, "--port", std::to_string(port)};
        if (c.workdir) argv.insert(argv.end(), {"--workdir", dir.path("work")});
        carrow_testing::Child serve(argv);
        ASSERT_TRUE(wait_until([&] { return loopback_port_open(port); })) << "no server on " << port;
        ::kill(serve.pid(), c.signal);
        EXPECT_EQ(serve.wait_exit(), c.exit_code);
        EXPECT_TRUE(wait_until([&] { return !loopback_port_open(port); })) << "the server runs on";
    }
}

// Reads from the terminal until text has come (bounded); what came.
std::string read_until(int fd, const std::string& text) {
    std::string got;
    wait_until([&] {
        pollfd p{fd, POLLIN, 0};
        char chunk[256];
        if (poll(&p, 1, 50) > 0) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) got.append(chunk, static_cast<size_t>(n));
        }
        return got.find(text) != std::string::npos;
    });
    return got;
}

// At a terminal, passwd says what each of its two prompts asks for.
TEST(CarrowSite, PasswdPromptsAtATerminal) {
    TempDir dir("carrow-site");
    const std::string site = dir.path("site.dir");
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(CARROW_SITE, CARROW_SITE, "passwd", site.c_str(), "A", "--cost", "4",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_NE(read_until(terminal, "password: ").find("password: "), std::string::npos);
    ASSERT_EQ(write(terminal, "pw\n", 3), 3);
    const std::string second = "extra password (EXTRAPASSWORD; empty for none): ";
    const std::string got = read_until(terminal, second);
    EXPECT_NE(got.find(second), std::string::npos) << got;
    EXPECT_EQ(got.find("pw"), std::string::npos) << "the password was echoed";
    ASSERT_EQ(write(terminal, "\n", 1), 1);
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(terminal);
    EXPECT_NE(dir.read("site.dir").find("A"), std::string::npos);
}

}  // namespace
