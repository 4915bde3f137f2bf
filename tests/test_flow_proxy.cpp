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

// A proxy_info that keeps its texts.
class proxy_record {
  public:
    proxy_record(std::uint32_t type, std::uint16_t port, const char* user = nullptr,
                 const char* password = nullptr, const char* host = "127.0.0.1")
        : host_(host), user_(user != nullptr ? user : ""),
          password_(password != nullptr ? password : "") {
        info_.type = type;
        info_.host = &host_[0];
        info_.port = port;
        info_.user_name = user != nullptr ? &user_[0] : nullptr;
        info_.password = password != nullptr ? &password_[0] : nullptr;
    }
    const proxy_info* get() const {
        return &info_;
    }

  private:
    std::string host_, user_, password_;
    proxy_info info_ = {};
};

template <std::size_t size> std::string bytes(const char (&literal)[size]) {
    return std::string(literal, size - 1);
}

std::string connect_text(const std::string& authorisation) {
    return "CONNECT target.test:8080 HTTP/1.1\r\nHost: target.test:8080\r\n" + authorisation +
           "Accept: */*\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";
}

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
        scripted_server server({expect_request(),
                                send_text("HTTP/1.1 200 Connection established\r\n\r\n"),
                                expect_request(), send_text(response(200, "through"))});
        proxy_record proxy(TAV_HTTP_PROXY_HTTP, server.port(), now.user, now.password);
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        get.record();
        EXPECT_EQ(0u, get.run());
        EXPECT_EQ("through", get.body());
        EXPECT_EQ(connect_text(now.authorisation), server.request(0).raw);
        EXPECT_EQ("GET", server.request(1).method);
        EXPECT_EQ("/path", server.request(1).target);
        EXPECT_EQ("", get.peer()) << "the target's address is not known behind a proxy";
        EXPECT_EQ("", get.detail("connected"));
    }
}

TEST(HttpProxy, Replies) {
    const std::uint32_t deny = TAV_HTTP_ERROR_CODE_CONNECT_PROXY_SVR_DENY;
    const std::uint32_t refused = TAV_HTTP_ERROR_CODE_CONNECT_PROXY_FAIL_CONNECT;
    const std::uint32_t broken = TAV_HTTP_ERROR_CODE_CONNECT_PROXY_FAIL_RECV;
    const std::string filler(400, 'x');
    struct {
        std::string reply;  // empty: the proxy closes
        std::uint32_t code;
        std::string line;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 0, ""},
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", 0, ""},
        {"HTTP/1.1 200\r\n\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ndiscarded", 0, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", deny,
         "_on_recv_result, svr return failed, status_code=407 content=HTTP/1.1 407 Proxy"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", deny, "status_code=401 content="},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", refused, "status_code=403 content="},
        {"HTTP/1.1 201 Created\r\n\r\n", refused, "status_code=201 content="},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", refused, "status_code=502 content="},
        {"HTTP/1.1 100 Continue\r\n\r\n", refused, "status_code=100 content="},
        {"HTTP/1.1 200", refused, "status_code=0 content=HTTP/1.1 200"},
        {"HTTP/1.1 ", refused, "status_code=0 content=HTTP/1.1 "},
        {"H", refused, "status_code=0 content=H"},
        {"nospaceatall\r\n\r\n", refused, "status_code=0 content=nospaceatall"},
        {"HTTP/1.1\r\n 200 OK\r\n\r\n", refused, "status_code=0 content=HTTP/1.1"},
        {bytes("\0\0\0\0\0\0\0\0"), refused, "status_code=0 content="},
        {"HTTP/1.1 500 " + filler, refused,
         "status_code=500 content=HTTP/1.1 500 " + filler.substr(0, 287)},
        {"", broken, "_on_recv_result, failed, status=-4095."},
    };
    library lib;
    for (const auto& now : cases) {
        SCOPED_TRACE(now.reply);
        log_capture log;
        script steps = {expect_request()};
        if (now.reply.empty()) {
            steps.push_back(close_now());
        } else {
            steps.push_back(send_text(now.reply));
            steps.push_back(expect_request());
            steps.push_back(send_text(response(200, "ok")));
        }
        scripted_server server(steps);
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

// The reply is judged by what its first read brings.
TEST(HttpProxy, ReplyInPieces) {
    library lib;
    for (const char* first : {"H", "HTTP/1.1", "HTTP/1.1 2"}) {
        scripted_server server({expect_request(), send_text(first), stall(),
                                send_text("00 Connection established\r\n\r\n")});
        proxy_record proxy(TAV_HTTP_PROXY_HTTP, server.port());
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_CONNECT_PROXY_FAIL_CONNECT}, get.run());
    }
    // A status that is whole is enough, however slowly the rest comes.
    scripted_server server({expect_request(), send_text("HTTP/1.1 200 "), expect_request(),
                            send_bytewise(response(200, "slow"))});
    proxy_record proxy(TAV_HTTP_PROXY_HTTP, server.port());
    transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
    EXPECT_EQ(0u, get.run());
    EXPECT_EQ("slow", get.body());
}

TEST(Proxy, ResetInsteadOfAReply) {
    library lib;
    struct {
        std::uint32_t type;
        script steps;
        std::uint32_t code;
    } cases[] = {
        {TAV_HTTP_PROXY_HTTP,
         {expect_request(), reset()},
         TAV_HTTP_ERROR_CODE_CONNECT_PROXY_FAIL_RECV},
        {TAV_HTTP_PROXY_SOCKS5, {read_bytes(3), reset()}, TAV_HTTP_ERROR_CODE_FAIL_RECV},
        {TAV_HTTP_PROXY_SOCKS5,
         {read_bytes(3), send_text(bytes("\x05\x00")), read_bytes(18), reset()},
         TAV_HTTP_ERROR_CODE_FAIL_RECV},
    };
    for (const auto& now : cases) {
        scripted_server server(now.steps);
        proxy_record proxy(now.type, server.port());
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(now.code, get.run());
    }
}

TEST(Proxy, NotReached) {
    library lib;
    blackhole_listener hole;
    const std::string long_label = std::string(70, 'a') + ".test";
    for (std::uint32_t type : {TAV_HTTP_PROXY_HTTP, TAV_HTTP_PROXY_SOCKS5}) {
        SCOPED_TRACE(type);
        proxy_record refusing(type, refusing_port());
        transfer first(target, TAV_HTTP_METHOD_GET, refusing.get());
        EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_FAIL_CONNECT}, first.run());

        // No resolver takes a label of more than 63 characters.
        proxy_record unknown(type, 1080, nullptr, nullptr, long_label.c_str());
        transfer second(target, TAV_HTTP_METHOD_GET, unknown.get());
        EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_CONNECT_PROXY_HOST_NOT_FOUND}, second.run());

        proxy_record silent(type, hole.port());
        transfer third(target, TAV_HTTP_METHOD_GET, silent.get());
        third.set(TAV_HTTP_OPTION_CONNECT_TIMEOUT, 100);
        EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_FAIL_CONNECT}, third.run());
    }
}

TEST(Proxy, IncompleteRecords) {
    struct {
        std::uint32_t type;
        std::uint16_t port;
        const char* host;
    } cases[] = {
        {3, 8080, "127.0.0.1"},
        {TAV_HTTP_PROXY_HTTP, 0, "127.0.0.1"},
        {TAV_HTTP_PROXY_HTTP, 8080, ""},
        {TAV_HTTP_PROXY_SOCKS5, 0, "127.0.0.1"},
        {TAV_HTTP_PROXY_SOCKS5, 1080, ""},
    };
    library lib;
    for (const auto& now : cases) {
        log_capture log;
        proxy_record proxy(now.type, now.port, nullptr, nullptr, now.host);
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_INVALID_PROXY}, get.run());
        EXPECT_TRUE(log.has_line("_on_async_start_connect, invalid proxy info, proxy-type=" +
                                 std::to_string(now.type) + "."));
    }
}

const std::string bound4 = bytes("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90");
const std::string bound6 = bytes("\x05\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00"
                                 "\x00\x00\x00\x00\x00\x00\x00\x01\x1f\x90");
const std::string no_login = bytes("\x05\x00");
const std::string login = bytes("\x05\x02");

TEST(Socks5, MessagesByteForByte) {
    const std::string name_target =
        bytes("\x05\x01\x00\x03\x0b") + "target.test" + bytes("\x1f\x90");
    const std::string long_name(300, 'u');
    struct {
        const char* title;
        const char* url;
        const char* user;
        const char* password;
        std::string login_message;  // empty: none
        std::string request;
        std::string reply;
    } cases[] = {
        {"name", target, nullptr, nullptr, "", name_target, bound4},
        {"empty user", target, "", "ignored", "", name_target, bound6},
        {"IPv4", "http://10.0.0.1:443/", nullptr, nullptr, "",
         bytes("\x05\x01\x00\x01\x0a\x00\x00\x01\x01\xbb"), bound4},
        {"IPv6", "http://[2001:db8::7]:80/", nullptr, nullptr, "",
         bytes("\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"
               "\x00\x50"),
         bound4},
        {"login", target, "u", "p", bytes("\x01\x01u\x01p"), name_target, bound4},
        {"login without password", target, "user", nullptr, bytes("\x01\x04user\x00"), name_target,
         bound4},
        {"login beyond a length byte", target, long_name.c_str(), "p",
         bytes("\x01\x2c") + long_name + bytes("\x01p"), name_target, bound4},
    };
    library lib;
    for (const auto& now : cases) {
        SCOPED_TRACE(now.title);
        bool has_login = !now.login_message.empty();
        script steps = {read_bytes(3), send_text(has_login ? login : no_login)};
        if (has_login) {
            steps.push_back(read_bytes(now.login_message.size()));
            steps.push_back(send_text(bytes("\x01\x00")));
        }
        steps.push_back(read_bytes(now.request.size()));
        steps.push_back(send_text(now.reply));
        steps.push_back(expect_request());
        steps.push_back(send_text(response(200, "through")));
        scripted_server server(steps);
        proxy_record proxy(TAV_HTTP_PROXY_SOCKS5, server.port(), now.user, now.password);
        transfer get(now.url, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(0u, get.run());
        EXPECT_EQ("through", get.body());
        EXPECT_EQ("", get.peer());
        std::size_t at = 0;
        EXPECT_EQ(has_login ? bytes("\x05\x01\x02") : bytes("\x05\x01\x00"),
                  server.request(at++).raw);
        if (has_login) {
            EXPECT_EQ(now.login_message, server.request(at++).raw);
        }
        EXPECT_EQ(now.request, server.request(at++).raw);
        EXPECT_EQ("GET", server.request(at).method);
    }
}

struct failing_reply {
    const char* title;
    std::string reply;  // empty: the proxy closes
    std::uint32_t code;
    const char* line;
};

// Runs each row: the proxy goes through `before` and then gives the row's reply.
void expect_failures(const script& before, const std::vector<failing_reply>& rows,
                     const char* user) {
    library lib;
    for (const failing_reply& now : rows) {
        SCOPED_TRACE(now.title);
        log_capture log;
        script steps = before;
        if (now.reply.empty()) {
            steps.push_back(close_now());
        } else {
            steps.push_back(send_text(now.reply));
            steps.push_back(stall());
        }
        scripted_server server(steps);
        proxy_record proxy(TAV_HTTP_PROXY_SOCKS5, server.port(), user, user);
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        EXPECT_EQ(now.code, get.run());
        EXPECT_TRUE(log.has_line(now.line, 1000));
        EXPECT_TRUE(server.wait_for_disconnects(1)) << "a refused tunnel must not stay open";
        EXPECT_EQ(1u, server.connection_count());
    }
}

constexpr std::uint32_t denied = TAV_HTTP_ERROR_CODE_CONNECT_PROXY_SVR_DENY;

TEST(Socks5, GreetingFailures) {
    expect_failures(
        {read_bytes(3)},
        {{"refused", bytes("\x05\xff"), denied,
          "_step1_recv_result, method nego failed, ver=5, reply_method=255, accept_method=0"},
         {"other method", bytes("\x05\x02"), denied, "reply_method=2, accept_method=0"},
         {"version 4", bytes("\x04\x00"), denied, "_step1_recv_result, method nego failed, ver=4"},
         {"one byte", bytes("\x05"), denied, "_step1_recv_result, length is invalid, length=1."},
         {"three bytes", bytes("\x05\x00\x00"), denied,
          "_step1_recv_result, length is invalid, length=3."},
         {"a web server", "HTTP/1.1 400 Bad Request\r\n\r\n", denied,
          "_step1_recv_result, length is invalid, length=28."},
         {"close", "", TAV_HTTP_ERROR_CODE_FAIL_RECV,
          "_step1_recv_result, connection closed, result=0."}},
        nullptr);
    expect_failures({read_bytes(3)},
                    {{"login is not wanted", no_login, denied, "reply_method=0, accept_method=2"}},
                    "user");
}

TEST(Socks5, LoginFailures) {
    expect_failures({read_bytes(3), send_text(login), read_bytes(11)},
                    {{"refused", bytes("\x01\x01"), denied,
                      "_step2_verify_userpwd_recv_result, failed, reply_status=1"},
                     {"refused, 255", bytes("\x01\xff"), denied,
                      "_step2_verify_userpwd_recv_result, failed, reply_status=255"},
                     {"one byte", bytes("\x01"), denied,
                      "_step2_verify_userpwd_recv_result, invalid length, reply_length=1"},
                     {"close", "", denied,
                      "_step2_verify_userpwd_recv_result, invalid length, reply_length=0"}},
                    "user");
    // The first byte of the reply says nothing.
    library lib;
    scripted_server server({read_bytes(3), send_text(login), read_bytes(11),
                            send_text(bytes("\x77\x00")), read_bytes(18), send_text(bound4),
                            expect_request(), send_text(response(200, "ok"))});
    proxy_record proxy(TAV_HTTP_PROXY_SOCKS5, server.port(), "user", "user");
    transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
    EXPECT_EQ(0u, get.run());
}

TEST(Socks5, ConnectFailures) {
    expect_failures(
        {read_bytes(3), send_text(no_login), read_bytes(18)},
        {{"close", "", TAV_HTTP_ERROR_CODE_CONNECT_PROXY_FAIL_RECV, "_step3_recv_result, length=0"},
         {"three bytes", bytes("\x05\x00\x00"), denied,
          "_step3_recv_result, invalid length, length=3"},
         {"version", bytes("\x04") + bound4.substr(1), denied,
          "_step3_recv_result, invalid version, ver=4"},
         {"refused", bytes("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"), denied,
          "_step3_recv_result, svr reply fail, ver=5"},
         {"refused, signed", bytes("\x05\xff\x00\x01\x00\x00\x00\x00\x00\x00"), denied,
          "_step3_recv_result, svr reply fail, ver=-1"},
         {"reserved", bytes("\x05\x00\x09\x01\x00\x00\x00\x00\x00\x00"), denied,
          "_step3_recv_result, resv not zero, resv=9"},
         {"a name", bytes("\x05\x00\x00\x03\x01x\x00\x50"), denied,
          "_step3_recv_result, invalid address type, atype=3"},
         {"IPv4, short", bound4.substr(0, 9), denied,
          "_step3_recv_result, invalid address type, atype=1"},
         {"IPv4, long", bound4 + "x", denied, "_step3_recv_result, invalid address type, atype=1"},
         {"IPv6, short", bound6.substr(0, 10), denied,
          "_step3_recv_result, invalid address type, atype=4"},
         {"four bytes", bound4.substr(0, 4), denied,
          "_step3_recv_result, invalid address type, atype=1"}},
        nullptr);
}

// A cancel during the exchange ends the session with the exchange's next result.
TEST(Proxy, CancelDuringTheExchange) {
    library lib;
    for (std::uint32_t type : {TAV_HTTP_PROXY_HTTP, TAV_HTTP_PROXY_SOCKS5}) {
        scripted_server server({read_bytes(3), stall(), close_now()});
        proxy_record proxy(type, server.port());
        transfer get(target, TAV_HTTP_METHOD_GET, proxy.get());
        get.send();
        EXPECT_TRUE(server.wait_for_requests(1));
        get.cancel();
        server.release();
        EXPECT_EQ(std::uint32_t{TAV_HTTP_ERROR_CODE_CANCEL}, get.wait());
        EXPECT_EQ(1, get.completions());
    }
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
                EXPECT_EQ(bytes("\x05\x01\x00\x03\x0b") + "target.test" + bytes("\x01\xbb"), seen);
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
