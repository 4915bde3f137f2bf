// Transfers through HTTP and SOCKS5 proxies: what the proxy receives, byte for byte, and what each
// of its answers leads to. The scripted server plays the proxy, and after the tunnel stands the
// target behind it.
#include "tests/support/host.h"

#include <gtest/gtest.h>

#if TAV_HTTP_WITH_TLS
#include "tests/support/tls_server.h"
#endif

namespace {

const char* const target = "http://target.test:8080/path";

const char* const established = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(HttpProxy, ConnectRequestByteForByte) {
    struct {
        const char* user;
        const char* password;
        const char* authorisation;
    } cases[] = {
        {nullptr, nullptr, ""},
        {"", "ignored", ""},
        {"a", nullptr, "Proxy-Authorization: Basic YTo=\r\n"},
        {"user", "pass:word", "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n"},
    };
    library lib;
    for (const auto& now : cases) {
        SCOPED_TRACE(now.authorisation);
        scripted_server server({expect_request(), send_text(established), expect_request(),
                                send_text(response(200, "through"))});
        proxy_record proxy(TAV_HTTP_PROXY_HTTP, server.port(), now.user, now.password);
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        get.record();
        EXPECT_EQ(0u, get.run());
        EXPECT_EQ("through", get.body());
        EXPECT_EQ("CONNECT target.test:8080 HTTP/1.1\r\nHost: target.test:8080\r\n" +
                      std::string(now.authorisation) +
                      "Accept: */*\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n",
                  server.request(0).raw);
        EXPECT_EQ("GET", server.request(1).method);
        EXPECT_EQ("/path", server.request(1).target);
        EXPECT_EQ("", get.peer()) << "the target's address is not known behind a proxy";
        EXPECT_EQ("", get.detail("connected"));
    }
}

TEST(HttpProxy, Replies) {
    const std::string filler(400, 'x');
    struct {
        std::string reply;
        std::uint32_t code;
        std::string line;
    } cases[] = {
        {established, 0, ""},
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 ", 0, ""},  // a status that is whole is enough
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ndiscarded", 0, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", code::proxy_denied,
         "_on_recv_result, svr return failed, status_code=407 content=HTTP/1.1 407 Proxy"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", code::proxy_denied, "status_code=401 content="},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", code::proxy_connect, "status_code=403 content="},
        {"HTTP/1.1 100 Continue\r\n\r\n", code::proxy_connect, "status_code=100 content="},
        {"HTTP/1.1 200", code::proxy_connect, "status_code=0 content=HTTP/1.1 200"},
        {"HTTP/1.1\r\n 200 OK\r\n\r\n", code::proxy_connect, "status_code=0 content=HTTP/1.1"},
        {bytes_of("\0\0\0\0\0\0\0\0"), code::proxy_connect, "status_code=0 content="},
        {"HTTP/1.1 500 " + filler, code::proxy_connect,
         "status_code=500 content=HTTP/1.1 500 " + filler.substr(0, 287)},
    };
    library lib;
    for (const auto& now : cases) {
        SCOPED_TRACE(now.reply);
        log_capture log;
        scripted_server server({expect_request(), send_text(now.reply), expect_request(),
                                send_bytewise(response(200, "ok"))});
        proxy_record proxy(TAV_HTTP_PROXY_HTTP, server.port());
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(now.code, get.run());
        EXPECT_EQ(now.code == 0 ? "ok" : "", get.body());
        if (!now.line.empty()) {
            EXPECT_TRUE(log.has_line(now.line, 1000));
            EXPECT_FALSE(log.has_line(now.line + "x")) << "300 bytes of a reply are logged at most";
            EXPECT_TRUE(
                log.has_line("_basic_auth_result, failed, result=" + std::to_string(now.code)));
            EXPECT_TRUE(server.wait_for_disconnects(1)) << "a refused tunnel must not stay open";
        }
        EXPECT_EQ(1u, server.connection_count());
    }
}

TEST(Proxy, NotReached) {
    blackhole_listener hole;
    const std::string long_label = std::string(70, 'a') + ".test";  // no resolver takes so much
    struct {
        const char* title;
        std::uint16_t port;
        const char* host;
        std::uint32_t code;
    } rows[] = {
        {"refusing", refusing_port(), "127.0.0.1", code::connect},
        {"unknown", 1080, long_label.c_str(), TAV_HTTP_ERROR_CODE_CONNECT_PROXY_HOST_NOT_FOUND},
        {"silent", hole.port(), "127.0.0.1", code::connect},
        {"no port", 0, "127.0.0.1", TAV_HTTP_ERROR_CODE_INVALID_PROXY},
        {"no host", 8080, "", TAV_HTTP_ERROR_CODE_INVALID_PROXY},
    };
    library lib;
    for (std::uint32_t type : {TAV_HTTP_PROXY_HTTP, TAV_HTTP_PROXY_SOCKS5}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << row.title << ", type " << type);
            proxy_record proxy(type, row.port, nullptr, nullptr, row.host);
            transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
            get.set(TAV_HTTP_OPTION_CONNECT_TIMEOUT, 100);
            EXPECT_EQ(row.code, get.run());
        }
    }
    log_capture log;
    proxy_record other_type(3, 8080);
    transfer get(target, TAV_HTTP_METHOD_GET, other_type.get());
    EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_INVALID_PROXY}, get.run());
    EXPECT_TRUE(log.has_line("_on_async_start_connect, invalid proxy info, proxy-type=3."));
}

const std::string bound4 = bytes_of("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90");
const std::string bound6 = bytes_of("\x05\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00"
                                    "\x00\x00\x00\x00\x00\x00\x00\x01\x1f\x90");
const std::string no_login = bytes_of("\x05\x00");
const std::string login = bytes_of("\x05\x02");

TEST(Socks5, MessagesByteForByte) {
    const std::string name = bytes_of("\x05\x01\x00\x03\x0b") + "target.test" + "\x1f\x90";
    const std::string address4 = bytes_of("\x05\x01\x00\x01\x0a\x00\x00\x01\x01\xbb");
    const std::string address6 = bytes_of("\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00"
                                          "\x00\x00\x00\x00\x00\x00\x00\x07\x00\x50");
    const std::string long_name(300, 'u');
    const std::string long_login = "\x01\x2c" + long_name + "\x01p";
    struct {
        const char* title;
        const char* url;
        const char* user;
        const char* password;
        std::string login_message;  // empty: none
        std::string request;
        std::string reply;
    } cases[] = {
        {"name", target, nullptr, nullptr, "", name, bound4},
        {"empty user", target, "", "ignored", "", name, bound6},
        {"IPv4", "http://10.0.0.1:443/", nullptr, nullptr, "", address4, bound4},
        {"IPv6", "http://[2001:db8::7]:80/", nullptr, nullptr, "", address6, bound4},
        {"login", target, "u", "p", "\x01\x01u\x01p", name, bound4},
        {"no password", target, "user", nullptr, bytes_of("\x01\x04user\x00"), name, bound4},
        {"beyond a length byte", target, long_name.c_str(), "p", long_login, name, bound4},
    };
    library lib;
    for (const auto& now : cases) {
        SCOPED_TRACE(now.title);
        bool has_login = !now.login_message.empty();
        script steps = {read_bytes(3), send_text(has_login ? login : no_login)};
        if (has_login) {
            steps.push_back(read_bytes(now.login_message.size()));
            steps.push_back(send_text(bytes_of("\x77\x00")));  // the first byte says nothing
        }
        for (const step& next : {read_bytes(now.request.size()), send_text(now.reply),
                                 expect_request(), send_text(response(200, "through"))}) {
            steps.push_back(next);
        }
        scripted_server server(steps);
        proxy_record proxy(TAV_HTTP_PROXY_SOCKS5, server.port(), now.user, now.password);
        transfer get(now.url, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(0u, get.run());
        EXPECT_EQ("through", get.body());
        EXPECT_EQ("", get.peer());
        std::size_t at = 0;
        EXPECT_EQ(has_login ? bytes_of("\x05\x01\x02") : bytes_of("\x05\x01\x00"),
                  server.request(at++).raw);
        if (has_login) {
            EXPECT_EQ(now.login_message, server.request(at++).raw);
        }
        EXPECT_EQ(now.request, server.request(at++).raw);
        EXPECT_EQ("GET", server.request(at).method);
    }
}

TEST(Socks5, Failures) {
    const script greeting = {read_bytes(3)};
    const script logging_in = {read_bytes(3), send_text(login), read_bytes(11)};
    const script asking = {read_bytes(3), send_text(no_login), read_bytes(18)};
    const char* const no_user = nullptr;
    const char* const user = "user";
    struct {
        const char* title;
        const script& before;
        const char* user;
        std::string reply;  // empty: the proxy closes
        std::uint32_t code;
        const char* line;  // behind the step's name
    } rows[] = {
        {"refused", greeting, no_user, bytes_of("\x05\xff"), code::proxy_denied,
         "1_recv_result, method nego failed, ver=5, reply_method=255, accept_method=0"},
        {"login wanted", greeting, no_user, login, code::proxy_denied, "1_recv_result, method"},
        {"login unwanted", greeting, user, no_login, code::proxy_denied, "1_recv_result, method"},
        {"version 4", greeting, no_user, bytes_of("\x04\x00"), code::proxy_denied,
         "1_recv_result, method nego failed, ver=4"},
        {"one byte", greeting, no_user, "\x05", code::proxy_denied,
         "1_recv_result, length is invalid, length=1."},
        {"three bytes", greeting, no_user, bytes_of("\x05\x00\x00"), code::proxy_denied,
         "1_recv_result, length is invalid, length=3."},
        {"close", greeting, no_user, "", code::recv, "1_recv_result, connection closed, result=0."},
        {"login refused", logging_in, user, "\x01\x01", code::proxy_denied,
         "2_verify_userpwd_recv_result, failed, reply_status=1"},
        {"one byte", logging_in, user, "\x01", code::proxy_denied,
         "2_verify_userpwd_recv_result, invalid length, reply_length=1"},
        {"close", logging_in, user, "", code::proxy_denied,
         "2_verify_userpwd_recv_result, invalid length, reply_length=0"},
        {"close", asking, no_user, "", code::proxy_recv, "3_recv_result, length=0"},
        {"three bytes", asking, no_user, bytes_of("\x05\x00\x00"), code::proxy_denied,
         "3_recv_result, invalid length, length=3"},
        {"version", asking, no_user, "\x04" + bound4.substr(1), code::proxy_denied,
         "3_recv_result, invalid version, ver=4"},
        {"target refused", asking, no_user, bytes_of("\x05\xff\x00\x01\x00\x00\x00\x00\x00\x00"),
         code::proxy_denied, "3_recv_result, svr reply fail, ver=-1"},
        {"reserved", asking, no_user, bytes_of("\x05\x00\x09\x01\x00\x00\x00\x00\x00\x00"),
         code::proxy_denied, "3_recv_result, resv not zero, resv=9"},
        {"a name", asking, no_user, bytes_of("\x05\x00\x00\x03\x01x\x00\x50"), code::proxy_denied,
         "3_recv_result, invalid address type, atype=3"},
        {"IPv4, short", asking, no_user, bound4.substr(0, 9), code::proxy_denied,
         "3_recv_result, invalid address type, atype=1"},
        {"IPv4, long", asking, no_user, bound4 + "x", code::proxy_denied,
         "3_recv_result, invalid address type, atype=1"},
        {"IPv6, short", asking, no_user, bound6.substr(0, 10), code::proxy_denied,
         "3_recv_result, invalid address type, atype=4"},
    };
    library lib;
    for (const auto& now : rows) {
        SCOPED_TRACE(testing::Message() << now.title << ", step " << now.line[0]);
        log_capture log;
        script steps = now.before;
        steps.push_back(now.reply.empty() ? close_now() : send_text(now.reply));
        steps.push_back(stall());
        scripted_server server(steps);
        proxy_record proxy(TAV_HTTP_PROXY_SOCKS5, server.port(), now.user, now.user);
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(now.code, get.run());
        EXPECT_TRUE(log.has_line(std::string("_step") + now.line, 1000));
        EXPECT_TRUE(server.wait_for_disconnects(1)) << "a refused tunnel must not stay open";
        EXPECT_EQ(1u, server.connection_count());
    }
}

// Proxies that answer one byte at a time are judged by what comes first; the verdict is early, but
// it is a verdict, and the next session is not touched by it.
TEST(Proxy, BytewiseAnswersEndWithACode) {
    struct {
        const char* title;
        std::uint32_t type;
        script before;
        std::string answer;
    } rows[] = {
        {"HTTP", TAV_HTTP_PROXY_HTTP, {expect_request()}, established},
        {"SOCKS5 greeting", TAV_HTTP_PROXY_SOCKS5, {read_bytes(3)}, no_login},
        {"SOCKS5 target",
         TAV_HTTP_PROXY_SOCKS5,
         {read_bytes(3), send_text(no_login), read_bytes(18)},
         bound4},
    };
    descriptor_guard descriptors;
    {
        library lib;
        scripted_server direct(always(response(200, "x")));
        for (auto& row : rows) {
            SCOPED_TRACE(row.title);
            script steps = row.before;
            steps.push_back(send_text(row.answer.substr(0, 1)));
            steps.push_back(stall());
            steps.push_back(send_bytewise(row.answer.substr(1)));
            scripted_server server(steps);
            proxy_record proxy(row.type, server.port());
            transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
            get.record();
            bool http = row.type == TAV_HTTP_PROXY_HTTP;
            EXPECT_EQ(http ? code::proxy_connect : code::proxy_denied, get.run());
            EXPECT_EQ("connecting complete", get.event_names());
            server.release();
            EXPECT_TRUE(server.wait_for_disconnects(1));
            transfer next(direct.url());
            EXPECT_EQ(0u, next.run());
            EXPECT_EQ("x", next.body());
        }
    }
    EXPECT_TRUE(descriptors.back_to_start());
}

#if TAV_HTTP_WITH_TLS

// A proxy that then speaks TLS itself, as the target at the tunnel's end would.
TEST(Proxy, HttpsThroughBoth) {
    library lib;
    for (std::uint32_t type : {TAV_HTTP_PROXY_HTTP, TAV_HTTP_PROXY_SOCKS5}) {
        SCOPED_TRACE(type);
        tls_server server([&](tls_peer& peer) {
            std::string seen;
            bool ok = false;
            if (type == TAV_HTTP_PROXY_HTTP) {
                ok = peer.raw_read_head(&seen) && peer.raw_write("HTTP/1.1 200 OK\r\n\r\n");
                EXPECT_EQ(0u, seen.find("CONNECT target.test:443 HTTP/1.1\r\n"));
            } else {
                ok = peer.raw_read(3, &seen) && peer.raw_write(no_login) &&
                     peer.raw_read(18, &seen) && peer.raw_write(bound4);
                EXPECT_EQ(bytes_of("\x05\x01\x00\x03\x0b") + "target.test" + "\x01\xbb", seen);
            }
            ok = ok && peer.accept();
            EXPECT_TRUE(ok);
            if (ok) {
                EXPECT_EQ("target.test", peer.server_name());
            }
            while (ok && peer.read_request(&seen)) {
                ok = peer.write(response(200, "secret", "Connection: keep-alive\r\n"));
            }
        });
        proxy_record proxy(type, server.port());
        for (int i = 0; i < 2; i++) {
            transfer get("https://target.test/", TAV_HTTP_METHOD_GET, proxy.get());
            EXPECT_EQ(0u, get.run());
            EXPECT_EQ("secret", get.body());
        }
        EXPECT_EQ(1, server.connection_count()) << "the tunnel is kept alive";
        // The next proxy is another one: an idle tunnel is found by its target alone.
        lib.shutdown();
        lib.startup();
    }
}

#endif

}  // namespace
