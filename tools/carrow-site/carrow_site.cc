// carrow-site: keeps a site file (logins with hashed passwords, groups, the nodes of a cluster,
// limits) and runs a network server of the site from it.
//
//   carrow-site passwd SITE-FILE LOGIN [--cost N]   reads the password and the extra password (two
//                                                   lines, not echoed) and stores the login's hash
//   carrow-site group SITE-FILE GROUP [LOGIN...]    sets the members of a group (none: removes it)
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

namespace {

constexpr const char* kUsage =
    "usage: carrow-site passwd SITE-FILE LOGIN [--cost N]\n"
    "       carrow-site group SITE-FILE GROUP [LOGIN...]\n"
    "       carrow-site node SITE-FILE NODE [HOST CLIENT-PORT ROUTE-PORT]\n"
    "       carrow-site route SITE-FILE [--cost N]\n"
    "       carrow-site limits SITE-FILE [--subscriptions N] [--connections N] [--pending MB]\n"
    "       carrow-site config SITE-FILE SERVER-OPTIONS\n"
    "       carrow-site serve SITE-FILE SERVER-OPTIONS [--workdir D] [--server PATH]\n"
    "       carrow-site --help | -h | --version\n"
    "SERVER-OPTIONS: [--host H] [--port P] [--tls-cert F --tls-key F]\n"
    "    or, for a node: --node NODE --route-tls-cert F --route-tls-key F --route-tls-ca F\n"
    "    [--tls-cert F --tls-key F] (reads the route password first)\n"
    "SITE-FILE is the file of the site's logins and groups (made by passwd).\n"
    "serve: SIGHUP (systemctl reload) takes the changes of SITE-FILE into the running server.\n"
    "limits: subscriptions and pending megabytes count per connection; connections count per\n"
    "    server, for every login together (a server has no count per login).\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

// Tells text on standard error.
void say(const std::string& text) {
    std::cerr << "carrow-site: " << text << "\n";
}

int fail(const std::string& text) {
    say(text);
    return 1;
}

// The value after option name in args, or fallback.
std::string option(const std::vector<std::string>& args, const char* name, std::string fallback) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return fallback;
}

// A login or group name the site file can hold.
bool site_name_is_valid(const std::string& name) {
    return carrow::name_is_valid(name) && name.find_first_of("=#") == std::string::npos;
}

// The --port value: a whole number from 1 to 65535, else 0.
int port_number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535) return 0;
    return static_cast<int>(port);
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

int cmd_passwd(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage();
    const std::string& path = args[0];
    const std::string& login = args[1];
    int cost = std::atoi(option(args, "--cost", "11").c_str());
    if (!site_name_is_valid(login)) return fail("'" + login + "' is not a valid login name");
    if (cost < 4 || cost > 31) return fail("the cost must be from 4 to 31");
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

int cmd_group(const std::vector<std::string>& args) {
    if (args.size() < 2) return usage();
    carrow::Directory d;
    std::string error;
    if (!load_or_new(args[0], &d, &error)) return fail(error);
    std::vector<std::string> members(args.begin() + 2, args.end());
    for (const std::string& name : members) {
        if (!site_name_is_valid(name)) return fail("'" + name + "' is not a valid login name");
    }
    if (!site_name_is_valid(args[1])) return fail("'" + args[1] + "' is not a valid group name");
    if (members.empty()) {
        d.groups.erase(args[1]);
    } else {
        d.groups[args[1]] = members;
    }
    return carrow::directory_save(args[0], d, &error) ? 0 : fail(error);
}

int cmd_node(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 5) return usage();
    carrow::Directory d;
    std::string error;
    if (!load_or_new(args[0], &d, &error)) return fail(error);
    if (!carrow::name_is_valid(args[1])) return fail("'" + args[1] + "' is not a valid node name");
    if (args.size() == 2) {
        d.nodes.erase(args[1]);
    } else {
        carrow::SiteNode node{args[2], std::atoi(args[3].c_str()), std::atoi(args[4].c_str())};
        for (int port : {node.client_port, node.route_port}) {
            if (port <= 0 || port > 65535) return fail("bad port");
        }
        d.nodes[args[1]] = node;
    }
    return carrow::directory_save(args[0], d, &error) ? 0 : fail(error);
}

int cmd_route(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    int cost = std::atoi(option(args, "--cost", "11").c_str());
    if (cost < 4 || cost > 31) return fail("the cost must be from 4 to 31");
    carrow::Directory d;
    std::string error, password;
    if (!load_or_new(args[0], &d, &error)) return fail(error);
    if (!read_secret("route password: ", &password) || password.empty())
        return fail("no password given");
    d.route_hash = carrow::password_hash(carrow::password_derive(password.c_str(), ""), cost);
    std::fill(password.begin(), password.end(), '\0');
    if (d.route_hash.empty()) return fail("cannot hash the password");
    return carrow::directory_save(args[0], d, &error) ? 0 : fail(error);
}

int cmd_limits(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    carrow::Directory d;
    std::string error;
    if (!carrow::directory_load(args[0], &d, &error)) return fail(error);
    for (auto [name, limit] : {std::pair{"--subscriptions", &d.limits.subscriptions},
                               std::pair{"--connections", &d.limits.connections},
                               std::pair{"--pending", &d.limits.pending_mb}}) {
        const std::string text = option(args, name, "-");
        if (text == "-") continue;
        char* end = nullptr;
        *limit = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || *limit < 0 || *limit > 2147483647) {
            return fail(std::string(name) + " takes a number from 0 (the default) to 2147483647");
        }
    }
    return carrow::directory_save(args[0], d, &error) ? 0 : fail(error);
}

// The server options of the arguments, a node's route password read first; false after
// printing why.
bool server_for(const std::vector<std::string>& args, carrow::SiteServer* server) {
    server->host = option(args, "--host", server->host);
    const std::string port_text = option(args, "--port", "4222");
    server->port = port_number(port_text);
    if (server->port == 0) return fail("bad port '" + port_text + "': a number from 1 to 65535"), false;
    server->tls = {option(args, "--tls-cert", ""), option(args, "--tls-key", "")};
    if (server->tls.certificate.empty() != server->tls.key.empty()) {
        return fail("--tls-cert and --tls-key go together"), false;
    }
    server->node = option(args, "--node", "");
    if (!server->node.empty()) {
        server->route_tls = {option(args, "--route-tls-cert", ""),
                             option(args, "--route-tls-key", "")};
        server->route_ca = option(args, "--route-tls-ca", "");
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

// The server options of the arguments, the site file args[0] and the server's configuration
// text from them; false after printing why.
bool config_for(const std::vector<std::string>& args, carrow::SiteServer* server,
                carrow::Directory* d, std::string* text) {
    std::string error;
    if (!server_for(args, server)) return false;
    if (!load_site(args[0], d, &error) || !carrow::site_config_text(*d, *server, text, &error))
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

int cmd_config(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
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

int cmd_serve(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    carrow::SiteServer server;
    carrow::Directory d;
    std::string text, error;
    if (!config_for(args, &server, &d, &text)) return 1;
    // nats-server refuses a whole reload that changes its subscriptions or pending limit: a
    // reload keeps those it started with (the default subscriptions grow with the logins).
    const carrow::SiteLimits started = d.limits, running = carrow::site_limits(d);
    std::string workdir = option(args, "--workdir", "");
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
        if (load_site(args[0], &now, &error)) {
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
    const int code = run_server(option(args, "--server", "nats-server"), conf, reload);
    if (own_folder) {
        std::error_code ignored;
        std::filesystem::remove_all(workdir, ignored);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first word can be a switch of the program: the rest are the command's.
    if (const auto code =
            cli_standard(argc, argv, {.name = "carrow-site", .usage = kUsage, .words_from = 2}))
        return *code;
    if (argc < 2) return usage();
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "passwd") return cmd_passwd(args);
    if (command == "group") return cmd_group(args);
    if (command == "node") return cmd_node(args);
    if (command == "route") return cmd_route(args);
    if (command == "limits") return cmd_limits(args);
    if (command == "config") return cmd_config(args);
    if (command == "serve") return cmd_serve(args);
    return usage();
}
