// carrow-site: keeps a site file (logins with hashed passwords, groups, the nodes of a cluster,
// limits) and runs a network server of the site from it.
//
//   carrow-site passwd SITE-FILE LOGIN [--cost N]   reads the password and the extra password (two
//                                                   lines, not echoed) and stores the login's hash
//   carrow-site group SITE-FILE GROUP [LOGIN...]    sets the members of a group (none: removes it),
//                                                   each a login of the site file
//   carrow-site node SITE-FILE NODE [HOST CLIENT-PORT ROUTE-PORT]
//                                                   sets a node of the cluster (none: removes it)
//   carrow-site route SITE-FILE [--cost N]          reads the password of the nodes' route login
//                                                   (a line, not echoed) and stores its hash
//   carrow-site limits SITE-FILE [--subscriptions N] [--connections N] [--pending MB]
//                                                   sets the limits per connection and per server
//                                                   (0: the default); a server's connections are
//                                                   counted for every login together
//   carrow-site config SITE-FILE SERVER-OPTIONS     prints the nats-server configuration
//   carrow-site serve SITE-FILE SERVER-OPTIONS [--workdir D] [--server PATH]
//                                                   writes the configuration into D (default: a
//                                                   new private folder) and runs nats-server; on
//                                                   SIGHUP writes it again from the site file and
//                                                   has the server reload it
// SERVER-OPTIONS: [--host H] [--port P] [--tls-cert F --tls-key F] for a site without nodes;
// [--node NODE --route-tls-cert F --route-tls-key F --route-tls-ca F] [--tls-cert F --tls-key F]
// for a node, which reads the route password (a line, not echoed) first.
// The site file and the configuration hold password hashes (a node's configuration also the route
// password): both are kept readable by their owner only. With --tls-cert and --tls-key the server
// takes TLS connections only (clients: tls_ca).
// Login and group names are messaging names without '=' and '#', which the site file cannot hold.
// Every command refuses a switch it does not take, a switch without its value, one given twice and
// a word it does not take (site_args.h), before it reads a password, writes or starts anything.
// passwd refuses an empty password. serve refuses a configuration file that is a symbolic link;
// it runs nats-server as its child, which ends with it, and without --workdir removes its own
// folder at the end; a --workdir folder that is missing is made. A reload keeps the options of
// the start (a node does not read its route password again) and the subscriptions and pending
// limits, which the server cannot change while it runs (serve says so when the site file's
// differ); when the site file cannot be read or the configuration not written, the server keeps
// running on the one it has, and serve says why on stderr.
// Exit code 0 on success, 2 for a usage error, 1 for any other failure (reason on stderr); serve
// ends with the server's exit code (128 + the signal that ended it), and with 0 after a stop
// asked by SIGINT or SIGTERM;
// --help prints the usage on standard output.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/cli.h"
#include "platform/carrow/directory.h"
#include "platform/carrow/names.h"
#include "platform/carrow/password.h"
#include "platform/carrow/site_config.h"
#include "platform/os/file_replace.h"
#include "tools/carrow-site/site_args.h"

namespace {

// The notes of the usage: the server options of config and serve, the site file, and those of
// single commands (Command::note).
constexpr const char* kServerOptions =
    "SERVER-OPTIONS: [--host H] [--port P] [--tls-cert F --tls-key F]\n"
    "    or, for a node: --node NODE --route-tls-cert F --route-tls-key F --route-tls-ca F\n"
    "    [--tls-cert F --tls-key F] (reads the route password first)\n";
constexpr const char* kSiteFile =
    "SITE-FILE is the file of the site's logins and groups (made by passwd).\n";

// Tells text on standard error.
void say(const std::string& text) {
    std::cerr << "carrow-site: " << text << "\n";
}

int fail(const std::string& text) {
    say(text);
    return 1;
}

// A login or group name the site file can hold.
bool site_name_is_valid(const std::string& name) {
    return carrow::name_is_valid(name) && name.find_first_of("=#") == std::string::npos;
}

// text as a whole number from low to high into *out; false for anything else.
bool whole_number(const std::string& text, long long low, long long high, long long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0 && *out >= low && *out <= high;
}

// The --cost value of args (default 11) into *cost; false after printing why.
bool cost_of(const site_args& args, int* cost) {
    long long number = 0;
    if (!whole_number(args.value("--cost", "11"), 4, 31, &number))
        return fail("the cost must be from 4 to 31"), false;
    *cost = static_cast<int>(number);
    return true;
}

// Reads one line from standard input without echo when it is a terminal.
bool read_secret(const char* prompt, std::string* out) {
    bool tty = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (tty) {
        // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        std::cerr << prompt << std::flush;
    }
    bool ok = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    return ok;
}

bool load_or_new(const std::string& path, carrow::Directory* d, std::string* error) {
    if (access(path.c_str(), F_OK) != 0) return true;
    return carrow::directory_load(path, d, error);
}

int cmd_passwd(const site_args& args) {
    const std::string& path = args.words[0];
    const std::string& login = args.words[1];
    int cost = 0;
    if (!site_name_is_valid(login)) return fail("'" + login + "' is not a valid login name");
    if (!cost_of(args, &cost)) return 1;
    carrow::Directory d;
    std::string error, password, extra;
    if (!load_or_new(path, &d, &error)) return fail(error);
    if (!read_secret("password: ", &password) || password.empty()) return fail("no password given");
    if (!read_secret("extra password (EXTRAPASSWORD; empty for none): ", &extra)) extra.clear();
    std::string hash =
        carrow::password_hash(carrow::password_derive(password.c_str(), extra.c_str()), cost);
    std::fill(password.begin(), password.end(), '\0');
    std::fill(extra.begin(), extra.end(), '\0');
    if (hash.empty()) return fail("cannot hash the password");
    d.users[login] = hash;
    return carrow::directory_save(path, d, &error) ? 0 : fail(error);
}

int cmd_group(const site_args& args) {
    const std::string& path = args.words[0];
    const std::string& group = args.words[1];
    carrow::Directory d;
    std::string error;
    if (!load_or_new(path, &d, &error)) return fail(error);
    const std::vector<std::string> members(args.words.begin() + 2, args.words.end());
    for (const std::string& name : members) {
        if (!site_name_is_valid(name)) return fail("'" + name + "' is not a valid login name");
    }
    if (!site_name_is_valid(group)) return fail("'" + group + "' is not a valid group name");
    // A member that is no login could never log in: most likely a misspelt name.
    for (const std::string& name : members) {
        if (d.users.count(name) == 0) {
            return fail("'" + name + "' is no login of " + path + " (carrow-site passwd adds one)");
        }
    }
    if (members.empty()) {
        d.groups.erase(group);
    } else {
        d.groups[group] = members;
    }
    return carrow::directory_save(path, d, &error) ? 0 : fail(error);
}

int cmd_node(const site_args& args) {
    const std::vector<std::string>& words = args.words;
    carrow::Directory d;
    std::string error;
    if (!load_or_new(words[0], &d, &error)) return fail(error);
    if (!carrow::name_is_valid(words[1]))
        return fail("'" + words[1] + "' is not a valid node name");
    if (words.size() == 2) {
        d.nodes.erase(words[1]);
    } else {
        long long ports[2] = {};
        for (int i : {0, 1}) {
            if (!whole_number(words[3 + i], 1, 65535, &ports[i])) return fail("bad port");
        }
        d.nodes[words[1]] = {words[2], static_cast<int>(ports[0]), static_cast<int>(ports[1])};
    }
    return carrow::directory_save(words[0], d, &error) ? 0 : fail(error);
}

int cmd_route(const site_args& args) {
    int cost = 0;
    if (!cost_of(args, &cost)) return 1;
    carrow::Directory d;
    std::string error, password;
    if (!load_or_new(args.words[0], &d, &error)) return fail(error);
    if (!read_secret("route password: ", &password) || password.empty())
        return fail("no password given");
    d.route_hash = carrow::password_hash(carrow::password_derive(password.c_str(), ""), cost);
    std::fill(password.begin(), password.end(), '\0');
    if (d.route_hash.empty()) return fail("cannot hash the password");
    return carrow::directory_save(args.words[0], d, &error) ? 0 : fail(error);
}

int cmd_limits(const site_args& args) {
    carrow::Directory d;
    std::string error;
    if (!carrow::directory_load(args.words[0], &d, &error)) return fail(error);
    for (auto [name, limit] : {std::pair{"--subscriptions", &d.limits.subscriptions},
                               std::pair{"--connections", &d.limits.connections},
                               std::pair{"--pending", &d.limits.pending_mb}}) {
        if (args.has(name) && !whole_number(args.value(name), 0, 2147483647, limit)) {
            return fail(std::string(name) + " takes a number from 0 (the default) to 2147483647");
        }
    }
    return carrow::directory_save(args.words[0], d, &error) ? 0 : fail(error);
}

// The server options of the arguments, a node's route password read first; false after
// printing why.
bool server_for(const site_args& args, carrow::SiteServer* server) {
    server->host = args.value("--host", server->host);
    const std::string port_text = args.value("--port", "4222");
    long long port = 0;
    if (!whole_number(port_text, 1, 65535, &port))
        return fail("bad port '" + port_text + "': a number from 1 to 65535"), false;
    server->port = static_cast<int>(port);
    server->tls = {args.value("--tls-cert"), args.value("--tls-key")};
    if (server->tls.certificate.empty() != server->tls.key.empty()) {
        return fail("--tls-cert and --tls-key go together"), false;
    }
    server->node = args.value("--node");
    if (!server->node.empty()) {
        server->route_tls = {args.value("--route-tls-cert"), args.value("--route-tls-key")};
        server->route_ca = args.value("--route-tls-ca");
        std::string password;
        if (!read_secret("route password: ", &password))
            return fail("no route password given"), false;
        server->route_password = carrow::password_derive(password.c_str(), "");
        std::fill(password.begin(), password.end(), '\0');
    }
    return true;
}

// The site file, which must list a login. False with the reason in *error.
bool load_site(const std::string& site_file, carrow::Directory* d, std::string* error) {
    if (!carrow::directory_load(site_file, d, error)) return false;
    // Without users the server would let anyone in.
    if (d->users.empty()) {
        *error = "the site file lists no login";
        return false;
    }
    return true;
}

// The server options of the arguments, the site file and the server's configuration text from
// them; false after printing why.
bool config_for(const site_args& args, carrow::SiteServer* server, carrow::Directory* d,
                std::string* text) {
    std::string error;
    if (!server_for(args, server)) return false;
    if (!load_site(args.words[0], d, &error) ||
        !carrow::site_config_text(*d, *server, text, &error))
        return fail(error), false;
    return true;
}

// Writes text into the configuration file conf, readable by its owner only, also over an older
// file (it holds every password hash). False with the reason in *error, conf then unchanged.
bool write_config(const std::string& conf, const std::string& text, std::string* error) {
    // A link there would have the password hashes written wherever it points.
    struct stat st;
    if (lstat(conf.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        *error = conf + " is a symbolic link: not written";
        return false;
    }
    if ((chmod(conf.c_str(), 0600) != 0 && errno != ENOENT) ||
        !os_file_replace(conf.c_str(), text, 0600)) {
        *error = "cannot write " + conf + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int cmd_config(const site_args& args) {
    carrow::SiteServer server;
    carrow::Directory d;
    std::string text;
    if (!config_for(args, &server, &d, &text)) return 1;
    std::cout << text;
    return 0;
}

// The signals of a stop (SIGINT, SIGTERM) and those the server acts on while it runs (SIGHUP
// reloads, SIGUSR1 reopens its log, SIGUSR2 enters lame-duck mode): serve passes them on to it.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

// Runs the server on conf as a child and waits for it, passing kPassedOn on; a SIGHUP only after
// reload() wrote the configuration again (true). Its exit code, or 128 + the signal that ended
// it; 0 once a stop was asked (nats-server ends with 1 on SIGTERM, which the service manager
// sends to stop a service).
int run_server(const std::string& server, const std::string& conf,
               const std::function<bool()>& reload) {
    // The signals stay blocked and are taken one at a time by the loop below, where a reload may
    // write files; one that comes before the server runs is kept for the moment it does.
    sigset_t taken, before;
    sigemptyset(&taken);
    for (int sig : kPassedOn)
        sigaddset(&taken, sig);
    sigaddset(&taken, SIGCHLD);
    sigprocmask(SIG_BLOCK, &taken, &before);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        return fail(std::string("cannot start the server: ") + std::strerror(errno));
    }
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        // The server never outlives this process, also when it is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        execlp(server.c_str(), server.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
        if (server == "nats-server") {
            execl("/usr/sbin/nats-server", "nats-server", "-c", conf.c_str(),
                  static_cast<char*>(nullptr));
        }
        fail("cannot run " + server + ": " + std::strerror(errno));
        _exit(1);
    }
    bool stop_asked = false;
    int status = 0;
    for (;;) {
        const int sig = sigwaitinfo(&taken, nullptr);
        if (sig == SIGCHLD) {
            // Also sent when the server is stopped or continued: only its end ends the wait.
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            continue;
        }
        if (sig < 0) continue;  // interrupted by another signal
        if (sig == SIGINT || sig == SIGTERM) stop_asked = true;
        if (sig == SIGHUP && !reload()) continue;
        kill(pid, sig);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (stop_asked) return 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int cmd_serve(const site_args& args) {
    carrow::SiteServer server;
    carrow::Directory d;
    std::string text, error;
    if (!config_for(args, &server, &d, &text)) return 1;
    // nats-server refuses a whole reload that changes its subscriptions or pending limit: a
    // reload keeps those it started with (the default subscriptions grow with the logins).
    const carrow::SiteLimits started = d.limits, running = carrow::site_limits(d);
    std::string workdir = args.value("--workdir");
    const bool own_folder = workdir.empty();
    if (own_folder) {
        char pattern[] = "/tmp/carrow-site-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return fail("cannot make a working folder");
        workdir = pattern;
    } else {
        // A missing work folder is made (with its parents), as the other tools make theirs.
        std::error_code failure;
        std::filesystem::create_directories(workdir, failure);
        if (failure) return fail("cannot make the folder " + workdir + ": " + failure.message());
    }
    const std::string conf = workdir + "/nats-server.conf";
    if (!write_config(conf, text, &error)) return fail(error);
    // A reload takes the site file again with the options of the start (a node keeps the route
    // password it read); a site file that cannot be taken leaves the server as it runs.
    const auto reload = [&] {
        carrow::Directory now;
        if (load_site(args.words[0], &now, &error)) {
            const bool limits_wait = now.limits.subscriptions != started.subscriptions ||
                                     now.limits.pending_mb != started.pending_mb;
            now.limits.subscriptions = running.subscriptions;
            now.limits.pending_mb = running.pending_mb;
            if (carrow::site_config_text(now, server, &text, &error) &&
                write_config(conf, text, &error)) {
                if (limits_wait) {
                    say("the server keeps its limits (" + std::to_string(running.subscriptions) +
                        " subscriptions per connection, " + std::to_string(running.pending_mb) +
                        " pending MB) until it starts again");
                }
                return true;
            }
        }
        say("the server keeps its running configuration: " + error);
        return false;
    };
    const int code = run_server(args.value("--server", "nats-server"), conf, reload);
    if (own_folder) {
        std::error_code ignored;
        std::filesystem::remove_all(workdir, ignored);
    }
    return code;
}

// A command: its name, its line of the usage after "carrow-site ", its arguments, whether it
// takes the server options, its own note of the usage, and the function that runs it.
struct Command {
    const char* name;
    const char* synopsis;
    site_args_spec spec;
    bool server_options;
    const char* note;
    int (*run)(const site_args& args);
};

const std::vector<std::string_view> kServerSwitches = {
    "--host", "--port",           "--tls-cert",      "--tls-key",
    "--node", "--route-tls-cert", "--route-tls-key", "--route-tls-ca"};

std::vector<std::string_view> server_switches_and(std::vector<std::string_view> more) {
    more.insert(more.begin(), kServerSwitches.begin(), kServerSwitches.end());
    return more;
}

constexpr size_t kAnyNumber = static_cast<size_t>(-1);

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"passwd",
         "passwd SITE-FILE LOGIN [--cost N]",
         {2, 2, {"--cost"}},
         false,
         nullptr,
         cmd_passwd},
        {"group",
         "group SITE-FILE GROUP [LOGIN...]",
         {2, kAnyNumber},
         false,
         "group: each LOGIN is one of SITE-FILE (passwd adds it); none removes the group.\n",
         cmd_group},
        {"node",
         "node SITE-FILE NODE [HOST CLIENT-PORT ROUTE-PORT]",
         {2, 5, {}, true},
         false,
         "node: without HOST and the ports removes the node.\n",
         cmd_node},
        {"route", "route SITE-FILE [--cost N]", {1, 1, {"--cost"}}, false, nullptr, cmd_route},
        {"limits",
         "limits SITE-FILE [--subscriptions N] [--connections N] [--pending MB]",
         {1, 1, {"--subscriptions", "--connections", "--pending"}},
         false,
         "limits: subscriptions and pending megabytes count per connection; connections count "
         "per\n    server, for every login together (a server has no count per login).\n",
         cmd_limits},
        {"config",
         "config SITE-FILE SERVER-OPTIONS",
         {1, 1, kServerSwitches},
         true,
         nullptr,
         cmd_config},
        {"serve",
         "serve SITE-FILE SERVER-OPTIONS [--workdir D] [--server PATH]",
         {1, 1, server_switches_and({"--workdir", "--server"})},
         true,
         "serve: SIGHUP (systemctl reload) takes the changes of SITE-FILE into the running "
         "server.\n",
         cmd_serve},
    };
    return all;
}

// The usage of every command (command null) or of one.
std::string usage_text(const Command* command) {
    std::string text;
    bool server_options = false;
    for (const Command& c : commands()) {
        if (command != nullptr && &c != command) continue;
        text +=
            std::string(text.empty() ? "usage: " : "       ") + "carrow-site " + c.synopsis + "\n";
        server_options = server_options || c.server_options;
    }
    if (command == nullptr) text += "       carrow-site --help | -h | --version\n";
    if (server_options) text += kServerOptions;
    text += kSiteFile;
    for (const Command& c : commands()) {
        if ((command == nullptr || &c == command) && c.note != nullptr) text += c.note;
    }
    return text;
}

// Says why the command line is refused, then the usage of command (null: of every command).
int refuse(const Command* command, const std::string& why) {
    say((command != nullptr ? std::string(command->name) + ": " : "") + why);
    std::cerr << usage_text(command);
    return kUsageExitCode;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first word can be a switch of the program: the rest are the command's.
    static const std::string usage = usage_text(nullptr);
    if (const auto code = cli_standard(
            argc, argv, {.name = "carrow-site", .usage = usage.c_str(), .words_from = 2}))
        return *code;
    if (argc < 2) return refuse(nullptr, "no command given");
    const std::string name = argv[1];
    for (const Command& command : commands()) {
        if (name != command.name) continue;
        site_args args;
        std::string error;
        if (!site_args_read(command.spec, {argv + 2, argv + argc}, &args, &error))
            return refuse(&command, error);
        return command.run(args);
    }
    return refuse(nullptr, "unknown command '" + name + "'");
}
