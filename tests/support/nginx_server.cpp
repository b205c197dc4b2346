/*
 * Runs nginx as a child process for tests, from a configuration generated into the work directory.
 * The constructor picks a port, writes the configuration for it and starts the process, again with
 * a new port while the old one turns out to be taken. A failed start does not throw, so callers
 * check started() before they use url(). Requests are observed only through access.log, which is
 * read and emptied from this side while nginx writes it.
 */
#include "support/nginx_server.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

#include <fstream>

namespace kesu::test {

std::filesystem::path NginxServer::binary() {
    return std::filesystem::path(KESU_SOURCE_DIR) / "third_party/nginx/usr/sbin/nginx";
}

NginxServer::NginxServer(const std::filesystem::path& work_dir, const std::filesystem::path& root,
                         const std::filesystem::path& cert_dir)
    : work_dir_(work_dir) {
    std::filesystem::create_directories(work_dir_ / "tmp");
    const std::string w = work_dir_.string();
    const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
    for (;;) {
        // free a moment ago: nginx cannot pick a port itself, so a start
        // that finds it taken meanwhile is made again on another
        port_ = DeadPort().port();
        // config() reads port_, so the port is set first. The temporary stream closes at the end
        // of this statement, so nginx finds the file complete.
        std::ofstream(work_dir_ / "nginx.conf") << config(root, cert_dir);
        // A pid file left by an earlier run in this directory would make the readiness check below
        // succeed at once.
        std::filesystem::remove(work_dir_ / "nginx.pid");
        std::ofstream(work_dir_ / "error.log", std::ios::trunc);
        // nginx writes its pid file once it listens
        process_ = ServerProcess({binary().string(), "-e", w + "/error.log", "-p", w, "-c", w + "/nginx.conf", "-g",
                                  "daemon off;"},
                                 [&] { return std::filesystem::exists(work_dir_ / "nginx.pid"); });
        // Only a port clash is worth another round: any other failure would repeat itself, so it
        // ends the loop with started() false. This is why error.log is emptied before each start,
        // or an old clash would be taken for a new one.
        if (process_.started() || std::chrono::steady_clock::now() > deadline ||
            read_file(work_dir_ / "error.log").find("Address already in use") == std::string::npos)
            break;
    }
}

std::string NginxServer::config(const std::filesystem::path& root, const std::filesystem::path& cert_dir) const {
    const std::string w = work_dir_.string();
    const std::string r = root.string();
    // Doubled braces come out single, so "events {{ }}" becomes "events { }", while $request and
    // $1 pass through for nginx to expand: /to-https/a.bin redirects to /files/a.bin. A closing
    // parenthesis directly before a double quote would end the raw string.
    return fmt::format(R"(master_process off;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log;
events {{ worker_connections 64; }}
http {{
    default_type application/octet-stream;
    log_format ranges '$request "$http_range" $status';
    access_log {w}/access.log ranges;
    client_body_temp_path {w}/tmp/body;
    proxy_temp_path {w}/tmp/proxy;
    fastcgi_temp_path {w}/tmp/fastcgi;
    uwsgi_temp_path {w}/tmp/uwsgi;
    scgi_temp_path {w}/tmp/scgi;
    # a test may park a client mid-transfer for as long as it looks: nginx
    # must not give up on it meanwhile
    send_timeout 1h;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {c}/cert.pem;
        ssl_certificate_key {c}/key.pem;
        location /files/ {{ alias {r}/; }}
        location /noranges/ {{ alias {r}/; max_ranges 0; }}
        location /crawl/ {{ alias {r}/; limit_rate 1m; }}
        location /page/ {{ alias {r}/page/; }}
        location /badmagic/ {{ alias {r}/badmagic/; }}
        location /s404/ {{ return 404; }}
        location /s429/ {{ return 429; }}
        location /s503/ {{ return 503; }}
        location ~ ^/to-https/(.*)$ {{ return 302 https://127.0.0.1:{port}/files/$1; }}
        location ~ ^/to-http/(.*)$ {{ return 302 http://127.0.0.1:{port}/files/$1; }}
    }}
}}
)",
                       fmt::arg("w", w), fmt::arg("r", r), fmt::arg("c", cert_dir.string()), fmt::arg("port", port_));
}

std::string NginxServer::url(std::string_view path) const {
    // The path follows the port directly, so it must begin with a slash.
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> NginxServer::access_log() const {
    std::vector<std::string> lines;
    std::ifstream in(work_dir_ / "access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// nginx keeps the log open for appending, so its next line lands at the start of the emptied file;
// a deleted file would go on receiving lines unseen.
void NginxServer::clear_access_log() const { std::ofstream(work_dir_ / "access.log", std::ios::trunc); }

}  // namespace kesu::test
