// Proxies and TLS: what each side sends, byte for byte, and what each answer leads to. What breaks
// in the middle is a matter of test_breaks.
#include <gtest/gtest.h>

#include "support/transfers.h"

namespace {

const char* const target_url = "http://target.test:8080/path";
const char* const established = "HTTP/1.1 200 Connection established\r\n\r\n";

TEST(HttpProxy, ConnectRequestByteForByte) {
    const struct {
        const char *user, *password, *authorisation;
    } rows[] = {{nullptr, nullptr, ""},
                {"", "ignored", ""},
                {"a", nullptr, "Proxy-Authorization: Basic YTo=\r\n"},
                {"user", "pass:word", "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n"}};
    library lib;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.authorisation);
        peer server(reply_with(established) + reply_with(response(200, "through")));
        proxy info(TAV_HTTP_PROXY_HTTP, server.port(), row.user, row.password);
        transfer get(target_url, TAV_HTTP_METHOD_GET, &info);
        get.record();
        EXPECT_EQ("OK", get.run());
        EXPECT_EQ("CONNECT target.test:8080 HTTP/1.1\r\nHost: target.test:8080\r\n" +
                      std::string(row.authorisation) +
                      "Accept: */*\r\nProxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n",
                  server.request(0).raw);
        EXPECT_EQ("/path", server.request(1).target);
        EXPECT_EQ("", get.address() + get.detail("connected")) << "not known behind a proxy";
    }
}

TEST(HttpProxy, Replies) {
    const std::string filler(400, 'x');
    const struct {
        std::string reply;
        const char* code;
        std::string line;
    } rows[] = {
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", "OK", ""},
        {"HTTP/1.1 200 ", "OK", ""},  // a status that is whole is enough
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ndiscarded", "OK", ""},
        {"HTTP/1.1 407 Proxy\r\n\r\n", "CONNECT_PROXY_SVR_DENY",
         "_on_recv_result, svr return failed, status_code=407 content=HTTP/1.1 407 Proxy"},
        {"HTTP/1.1 401 x\r\n\r\n", "CONNECT_PROXY_SVR_DENY", "status_code=401 content="},
        {"HTTP/1.1 403 x\r\n\r\n", "CONNECT_PROXY_FAIL_CONNECT", "status_code=403 content="},
        {"HTTP/1.1 100 x\r\n\r\n", "CONNECT_PROXY_FAIL_CONNECT", "status_code=100 content="},
        {"HTTP/1.1 200", "CONNECT_PROXY_FAIL_CONNECT", "status_code=0 content=HTTP/1.1 200"},
        {"H", "CONNECT_PROXY_FAIL_CONNECT", "status_code=0 content=H"},
        {"HTTP/1.1\r\n 200 OK\r\n\r\n", "CONNECT_PROXY_FAIL_CONNECT", "status_code=0 content=HTTP"},
        {bytes_of("\0\0\0\0\0\0\0\0"), "CONNECT_PROXY_FAIL_CONNECT", "status_code=0 content="},
        {"HTTP/1.1 500 " + filler, "CONNECT_PROXY_FAIL_CONNECT",
         "status_code=500 content=HTTP/1.1 500 " + filler.substr(0, 287)},
    };
    library lib;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        log_capture log;
        peer server(reply_with(row.reply) + reply_with(response(200, "ok")));
        proxy info(TAV_HTTP_PROXY_HTTP, server.port());
        transfer get(target_url, TAV_HTTP_METHOD_GET, &info);
        EXPECT_EQ(row.code, get.run());
        if (!row.line.empty()) {
            EXPECT_TRUE(log.has_line(row.line, 1000));
            EXPECT_FALSE(log.has_line(row.line + "x")) << "300 bytes of a reply are logged at most";
            EXPECT_TRUE(server.wait_for_disconnects(1)) << "a refused tunnel must not stay open";
        }
        EXPECT_EQ(1u, server.connection_count());
    }
}

TEST(Proxy, NotReached) {
    const std::string long_label = std::string(70, 'a') + ".test";  // no resolver takes so much
    const struct {
        std::uint32_t type;
        std::uint16_t port;
        const char *host, *code;
    } rows[] = {
        {1, refusing_port(), "127.0.0.1", "FAIL_CONNECT"},
        {2, refusing_port(), "127.0.0.1", "FAIL_CONNECT"},
        {1, 1080, long_label.c_str(), "CONNECT_PROXY_HOST_NOT_FOUND"},
        {2, 1080, long_label.c_str(), "CONNECT_PROXY_HOST_NOT_FOUND"},
        {1, 0, "127.0.0.1", "INVALID_PROXY"},
        {2, 8080, "", "INVALID_PROXY"},
        {3, 8080, "127.0.0.1", "INVALID_PROXY"},
    };
    library lib;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.host << " type " << row.type);
        proxy info(row.type, row.port, nullptr, nullptr, row.host);
        transfer get(target_url, TAV_HTTP_METHOD_GET, &info);
        EXPECT_EQ(row.code, get.run());
    }
}

const std::string bound4 = bytes_of("\5\0\0\1\x7f\0\0\1\x1f\x90");
const std::string bound6 = bytes_of("\5\0\0\4\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1\x1f\x90");
const std::string no_login = bytes_of("\5\0"), login = "\5\2";

TEST(Socks5, MessagesByteForByte) {
    const std::string name = bytes_of("\5\1\0\3\13target.test\x1f\x90");
    const std::string address4 = bytes_of("\5\1\0\1\12\0\0\1\1\xbb");
    const std::string address6 = bytes_of("\5\1\0\4\x20\1\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\7\0\x50");
    const std::string long_name(300, 'u');
    const struct {
        const char *url, *user, *password;
        std::string login_message;  // empty: none
        std::string request, reply;
    } rows[] = {
        {target_url, nullptr, nullptr, "", name, bound4},
        {target_url, "", "ignored", "", name, bound6},
        {"http://10.0.0.1:443/", nullptr, nullptr, "", address4, bound4},
        {"http://[2001:db8::7]:80/", nullptr, nullptr, "", address6, bound4},
        {target_url, "u", "p", "\1\1u\1p", name, bound4},
        {target_url, "user", nullptr, bytes_of("\1\4user\0"), name, bound4},
        // Beyond a length byte: the low half goes out.
        {target_url, long_name.c_str(), "p", "\1\x2c" + long_name + "\1p", name, bound4},
    };
    library lib;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.url << " " << row.login_message.size());
        bool logs_in = !row.login_message.empty();
        script steps = {read_bytes(3), send_text(logs_in ? login : no_login)};
        if (logs_in) {  // the first byte of the answer says nothing
            steps =
                steps + script{read_bytes(row.login_message.size()), send_text(bytes_of("\x77\0"))};
        }
        peer server(steps + script{read_bytes(row.request.size()), send_text(row.reply)} +
                    reply_with(response(200, "through")));
        proxy info(TAV_HTTP_PROXY_SOCKS5, server.port(), row.user, row.password);
        transfer get(row.url, TAV_HTTP_METHOD_GET, &info);
        EXPECT_EQ("OK", get.run());
        EXPECT_EQ("through", get.body());
        std::string seen;
        for (const received_request& one : server.requests()) {
            seen += one.method.empty() ? one.raw : "";
        }
        EXPECT_EQ((logs_in ? "\5\1\2" : bytes_of("\5\1\0")) + row.login_message + row.request,
                  seen);
    }
}

TEST(Socks5, Failures) {
    const script greeting = {read_bytes(3)};
    const script logging_in = {read_bytes(3), send_text(login), read_bytes(11)};
    const script asking = {read_bytes(3), send_text(no_login), read_bytes(18)};
    const char *const none = nullptr, *const user = "user";
    const struct {
        const script& before;
        const char* user;
        std::string reply;
        const char* line;  // behind the step's name
    } rows[] = {
        {greeting, none, "\5\xff",
         "1_recv_result, method nego failed, ver=5, reply_method=255, accept_method=0"},
        {greeting, none, login, "1_recv_result, method"},
        {greeting, user, no_login, "1_recv_result, method"},
        {greeting, none, bytes_of("\4\0"), "1_recv_result, method nego failed, ver=4"},
        {greeting, none, "\5", "1_recv_result, length is invalid, length=1."},
        {greeting, none, bytes_of("\5\0\0"), "1_recv_result, length is invalid, length=3."},
        {logging_in, user, "\1\1", "2_verify_userpwd_recv_result, failed, reply_status=1"},
        {logging_in, user, "\1", "2_verify_userpwd_recv_result, invalid length, reply_length=1"},
        {asking, none, bytes_of("\5\0\0"), "3_recv_result, invalid length, length=3"},
        {asking, none, "\4" + bound4.substr(1), "3_recv_result, invalid version, ver=4"},
        {asking, none, bytes_of("\5\xff\0\1\0\0\0\0\0\0"), "3_recv_result, svr reply fail, ver=-1"},
        {asking, none, bytes_of("\5\0\11\1\0\0\0\0\0\0"), "3_recv_result, resv not zero, resv=9"},
        {asking, none, bytes_of("\5\0\0\3\1x\0\x50"),
         "3_recv_result, invalid address type, atype=3"},
        {asking, none, bound4.substr(0, 9), "3_recv_result, invalid address type, atype=1"},
        {asking, none, bound4 + "x", "3_recv_result, invalid address type, atype=1"},
        {asking, none, bound6.substr(0, 10), "3_recv_result, invalid address type, atype=4"},
    };
    library lib;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        log_capture log;
        peer server(row.before + script{send_text(row.reply)});
        proxy info(TAV_HTTP_PROXY_SOCKS5, server.port(), row.user, row.user);
        transfer get(target_url, TAV_HTTP_METHOD_GET, &info);
        EXPECT_EQ("CONNECT_PROXY_SVR_DENY", get.run());
        EXPECT_TRUE(log.has_line(std::string("_step") + row.line, 1000));
        EXPECT_TRUE(server.wait_for_disconnects(1)) << "a refused tunnel must not stay open";
    }
}

#if TAV_HTTP_WITH_TLS

// One send of many records: a long head must leave whole before the answer is waited for.
TEST(Tls, LargeRequestsAndResponsesInEachVersion) {
    const std::string body = sample_bytes(3000000), value(500000, 'v');
    library lib;
    for (way through : {way::tls12, way::tls13}) {
        std::string name, version;
        peer server(script{tls(),
                           [&](wire& w) {
                               const char* asked =
                                   SSL_get_servername(w.ssl(), TLSEXT_NAMETYPE_host_name);
                               name = asked != nullptr ? asked : "";
                               version = SSL_get_version(w.ssl());
                               return true;
                           }} +
                        reply_with(response(200, body)),
                    options_of(through));
        std::string url = "https://localhost:" + std::to_string(server.port()) + "/path";
        transfer post(url, TAV_HTTP_METHOD_POST);
        post.record();
        post.set(TAV_HTTP_OPTION_ADD_HEADER, "X-Large", "%s", value.c_str());
        post.set_body(body);
        EXPECT_EQ("OK", post.run());
        EXPECT_TRUE(body == post.body());
        EXPECT_EQ("connecting connected progress header start complete", post.event_names());
        EXPECT_EQ(value, server.request(0).header("X-Large"));
        EXPECT_TRUE(body == server.request(0).body);
        EXPECT_EQ("localhost", name);
        EXPECT_EQ(through == way::tls12 ? "TLSv1.2" : "TLSv1.3", version);
    }
}

TEST(Tls, CertificateNames) {
    using entries = std::vector<std::pair<std::string, std::string>>;
    auto named = [](const char* name) { return entries{{"O", "Test"}, {"CN", name}}; };
    const std::string x(128, 'x');
    const entries far = {
        {"O", x.substr(64)},     {"L", x},        {"ST", x}, {"street", x + x + x + x + x},
        {"title", x.substr(64)}, {"CN", "a.test"}};
    const char* const none = "cname is empty, host=127.0.0.1";
    const struct {
        const char* title;
        entries subject;
        bool expired;
        const char* expected;  // null: not set
        const char* line;      // of the log; null: accepted
    } rows[] = {
        {"any, expired", {{"CN", "other.test"}}, true, nullptr, nullptr},
        {"case, wildcard", named("*.Host.Zest"), false, "a.hOST.zest", nullptr},
        {"other name", named("b.test"), false, "a.test",
         "host does not match cn, host=127.0.0.1, cname=b.test<->a.test"},
        {"name alone", {{"CN", "a.test"}}, false, "a.test", none},
        {"no name", {{"O", "Test"}, {"OU", "a.test"}}, false, "a.test", none},
        {"beyond the readable part", far, false, "a.test", none},
    };
    library lib;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        log_capture log;
        peer_options options;
        options.subject = row.subject;
        options.expired = row.expired;
        peer server(script{tls()} + reply_with(response(200, "ok")), options);
        transfer get(server.url("/", "https"));
        get.set(TAV_HTTP_OPTION_TLS_HOST_NAME, row.expected);
        EXPECT_EQ(row.line == nullptr ? "OK" : "0x4000a", get.run());
        EXPECT_TRUE(row.line == nullptr ||
                    log.has_line(std::string("_verify_cname, ") + row.line, 2000));
    }
}

// New tickets and new keys come with and between the responses; one connection carries them all.
TEST(Tls, TicketsAndKeyUpdatesBetweenResponses) {
    library lib;
    const std::string body = sample_bytes(40000);
    auto news = [](wire& w, bool keys) {
        int done = keys ? SSL_key_update(w.ssl(), SSL_KEY_UPDATE_REQUESTED)
                        : SSL_new_session_ticket(w.ssl());
        return done == 1 && SSL_do_handshake(w.ssl()) == 1 && w.flush();
    };
    auto serve = [&](wire& w) {
        received_request request;
        while (w.read_request(&request) && news(w, false) && news(w, true) &&
               w.write(response(200, body, "Connection: keep-alive\r\n")) && news(w, true) &&
               news(w, false)) {
        }
        return false;
    };
    peer server(script{tls(), serve}, options_of(way::tls13));
    for (int i = 0; i < 5; i++) {
        transfer post(server.url("/", "https"), TAV_HTTP_METHOD_POST);
        post.set_body(body);
        EXPECT_EQ("OK", post.run());
        EXPECT_EQ(body, post.body());
    }
    EXPECT_EQ(1u, server.connection_count());
}

// Neither in a record of its own behind the answer, nor later, behind a ticket.
TEST(Tls, AResponseThatNobodyAskedForIsNobodysAnswer) {
    const std::size_t record = 16384;
    const std::string extra = "Connection: keep-alive\r\n";
    const std::size_t head = response(200, std::string(10000, 'm'), extra).size() - 10000;
    const std::string kept = response(200, std::string(record - head, 'm'), extra);
    ASSERT_EQ(record, kept.size());
    for (bool later : {false, true}) {
        library lib;
        auto add = [&](wire& w) {
            bool ticket = !later || (w.wait_for_release() && SSL_new_session_ticket(w.ssl()) == 1 &&
                                     SSL_do_handshake(w.ssl()) == 1 && w.flush());
            bool ok = ticket && w.write(response(408, "not mine"));
            w.owner.record({});
            return ok;
        };
        peer server(script{tls()} + reply_with(kept) + script{add}, options_of(way::tls13));
        for (std::size_t i = 0; i < 2; i++) {
            transfer one(server.url("/", "https"));
            EXPECT_EQ("OK", one.run());
            EXPECT_EQ('m', one.body()[0]);
            server.release();
            EXPECT_TRUE(server.wait_for_requests(2 * i + 2));
        }
        EXPECT_EQ(2u, server.connection_count());
    }
}

// A body without announced length ends with the connection; only a close-notify makes that an
// orderly end.
TEST(Tls, EndsOfABody) {
    const std::string open_end = "HTTP/1.1 200 OK\r\n\r\nall of it";
    const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nall of it";
    const char* const no_bytes = "_handle_pending_io_recv_callback, buf_len==0, conn-id=";
    auto record_of = [](wire& w) {
        SSL_write(w.ssl(), "the rest", 8);
        return w.take_output();
    };
    const step notify = [](wire& w) { return SSL_shutdown(w.ssl()), w.flush() && false; };
    const step half_record = [&](wire& w) {
        return w.write_raw(record_of(w).substr(0, 12)) && false;
    };
    const step damaged = [&](wire& w) {
        std::string record = record_of(w);
        record.back() = static_cast<char>(record.back() ^ 1);
        return w.write_raw(record);
    };
    const struct {
        const char* title;
        const std::string& head;
        step end;
        const char *code, *line;
    } rows[] = {
        {"close-notify", open_end, notify, "OK", ""},
        {"bare close", open_end, close_now(), "FAIL_RECV", no_bytes},
        {"bare close, announced", announced, close_now(), "FAIL_RECV", no_bytes},
        {"half a record", announced, half_record, "FAIL_RECV", no_bytes},
        {"damaged record", announced, damaged, "negative",
         "_handle_pending_io, fatal error, result=-1, err=1, msg="},
    };
    allow_assertion("_internal_notify_download_complete");  // for the engine's codes
    library lib;
    for (way through : {way::tls12, way::tls13}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.title);
            log_capture log;
            peer server(script{tls()} + reply_with(row.head) + script{row.end},
                        options_of(through));
            transfer get(server.url("/", "https"));
            EXPECT_EQ(row.code, get.run());
            EXPECT_TRUE(*row.line != 0 ? log.has_line(row.line, 2000) : get.body() == "all of it");
            EXPECT_EQ(1u, server.connection_count()) << "a new connection's failure is no retry";
        }
    }
}

TEST(Tls, SomethingElseInsteadOfAHandshake) {
    const std::pair<std::string, const char*> rows[] = {
        {response(400, "no"), "negative"},
        {sample_bytes(5000), "negative"},
        {bytes_of("\x15\3\3\0\2\2\x28"), "negative"},  // an alert
        {"", "FAIL_RECV"},
        {bytes_of("\x16\3\3\x40\0\2\0"), "FAIL_RECV"},  // half a record
    };
    allow_assertion("_internal_notify_download_complete");
    library lib;
    for (const auto& [bytes, code] : rows) {
        SCOPED_TRACE(bytes.substr(0, 20));
        peer server(script{read_bytes(1), send_text(bytes), half_close()});
        transfer get(server.url("/", "https"));
        get.record();
        EXPECT_EQ(code, get.run());
        EXPECT_EQ("connecting complete", get.event_names());
        EXPECT_TRUE(server.wait_for_disconnects(1)) << "a failed connection must not stay open";
    }
}

#else

TEST(Tls, IsNotThere) {
    library lib;
    transfer get("https://127.0.0.1/");
    EXPECT_EQ("NOT_SUPPORT_HTTPS", get.run());
}

#endif

}  // namespace
