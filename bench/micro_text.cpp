// Texts: the growable buffer, URLs, and a log line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "tavhttpclient/log.h"
#include "tavhttpclient/util.h"

namespace {

const char url[] =
    "https://user:secret@files.example.com:8443/some/path/to/a/file.bin?a=1&b=2#part";

void text_buffer_appends(benchmark::State& state) {
    char piece[64];
    std::memset(piece, 'x', sizeof(piece));
    for (auto _ : state) {
        text_buffer buffer = {nullptr, 0, 0};
        for (int i = 0; i < 64; i++) {
            text_buffer_append(&buffer, piece, sizeof(piece));
        }
        benchmark::DoNotOptimize(buffer.data);
        text_buffer_release(&buffer);
    }
    state.SetBytesProcessed(state.iterations() * 64 * 64);
}
BENCHMARK(text_buffer_appends);

void text_buffer_formatted_line(benchmark::State& state) {
    text_buffer buffer;
    text_buffer_init(&buffer, 512);
    for (auto _ : state) {
        buffer.length = 0;
        text_buffer_append_format(&buffer, "%s: %s\r\n", "Accept-Encoding", "gzip, deflate");
        benchmark::DoNotOptimize(buffer.data);
    }
    text_buffer_release(&buffer);
}
BENCHMARK(text_buffer_formatted_line);

void number_to_text(benchmark::State& state) {
    char text[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(int64_to_text(INT64_C(-1234567890123), text));
    }
}
BENCHMARK(number_to_text);

void url_parse(benchmark::State& state) {
    url_info info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_url_info(url, &info));
    }
}
BENCHMARK(url_parse);

void url_analyze(benchmark::State& state) {
    for (auto _ : state) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* path = nullptr;
        char* target = nullptr;
        std::uint16_t port = 0;
        analyze_url(url, &scheme, &host, &port, &path, &target);
        std::free(scheme);
        std::free(host);
        std::free(path);
        std::free(target);
    }
}
BENCHMARK(url_analyze);

void url_resolve_relative(benchmark::State& state) {
    for (auto _ : state) {
        char* resolved = resolve_relative_url(url, "../../other/file.bin?c=3");
        benchmark::DoNotOptimize(resolved);
        std::free(resolved);
    }
}
BENCHMARK(url_resolve_relative);

void take_line(std::int32_t, const char*, const char* text) {
    benchmark::DoNotOptimize(text);
}

void log_line_short(benchmark::State& state) {
    set_log_callback(state.range(0) != 0 ? take_line : nullptr);
    for (auto _ : state) {
        LOG_INFO("start_http_session, id=%u, url=%s.", 4711u, url);
    }
    set_log_callback(nullptr);
}
BENCHMARK(log_line_short)->ArgName("receiver")->Arg(0)->Arg(1);

void log_line_long(benchmark::State& state) {
    char head[2048];
    std::memset(head, 'h', sizeof(head));
    set_log_callback(take_line);
    for (auto _ : state) {
        LOG_INFO("rsp-header: %.*s\n", static_cast<int>(sizeof(head)), head);
    }
    set_log_callback(nullptr);
}
BENCHMARK(log_line_long);

}  // namespace
