// The shipped SOCKET driver against a plain C socket client, both talking to
// visa-sim on the loopback in the same run: a *IDN? query round trip, and a
// 64 MiB binary block read in 1 MiB pieces. Linked against libvisa.so, so it
// runs under tests/support/cvtest-launch (see bench/README.md).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "instruments/instrument_world.h"
#include "visa.h"

namespace {

constexpr size_t kBlock = 64u << 20;
constexpr size_t kChunk = 1u << 20;
// "#8" + eight digits + the data + "\n"
constexpr size_t kBlockMessage = 2 + 8 + kBlock + 1;

// Stopped when the program exits.
cvinstrtest::Simulator& simulator() {
  static cvinstrtest::Simulator sim;
  if (sim.port() == 0 && !sim.start()) {
    std::fprintf(stderr, "visa-sim did not start\n");
    std::exit(1);
  }
  return sim;
}

std::string resourceName() {
  return simulator().resource();
}

// A session as a VISA application makes one: the simulator's answers end
// at their newline.
struct VisaClient {
  ViSession rm = VI_NULL, vi = VI_NULL;
  VisaClient() {
    if (viOpenDefaultRM(&rm) < 0 ||
        viOpen(rm, resourceName().c_str(), VI_NULL, VI_NULL, &vi) < 0) {
      std::fprintf(stderr, "cannot open %s\n", resourceName().c_str());
      std::exit(1);
    }
    viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000);
    viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
  }
  ~VisaClient() { viClose(rm); }
};

// What a careful C programmer writes without VISA: connect, disable Nagle as
// the driver does, write the query, read until the newline.
struct PlainClient {
  int fd = -1;
  std::vector<char> pending;
  PlainClient() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(simulator().port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~PlainClient() { close(fd); }
  void sendAll(const char* text, size_t n) {
    while (n > 0) {
      ssize_t k = send(fd, text, n, MSG_NOSIGNAL);
      if (k <= 0) std::exit(1);
      text += k;
      n -= static_cast<size_t>(k);
    }
  }
  // One line, through a small buffer as recv hands it over.
  size_t readLine(char* out, size_t capacity) {
    size_t n = 0;
    for (;;) {
      ssize_t k = recv(fd, out + n, capacity - n, 0);
      if (k <= 0) std::exit(1);
      n += static_cast<size_t>(k);
      if (out[n - 1] == '\n') return n;
    }
  }
};

void BM_Query_Visa(benchmark::State& state) {
  VisaClient client;
  ViChar answer[256];
  for (auto _ : state) {
    if (viQueryf(client.vi, const_cast<ViString>("*IDN?\n"), const_cast<ViString>("%t"),
                 answer) != VI_SUCCESS) {
      state.SkipWithError("viQueryf failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Query_Visa)->UseRealTime();

void BM_Query_PlainSocket(benchmark::State& state) {
  PlainClient client;
  char answer[256];
  for (auto _ : state) {
    client.sendAll("*IDN?\n", 6);
    benchmark::DoNotOptimize(client.readLine(answer, sizeof answer));
  }
}
BENCHMARK(BM_Query_PlainSocket)->UseRealTime();

void BM_Block64MiB_Visa(benchmark::State& state) {
  VisaClient client;
  viSetAttribute(client.vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
  std::vector<ViByte> buffer(kChunk);
  const std::string query = "WAV:DATA? " + std::to_string(kBlock) + "\n";
  for (auto _ : state) {
    ViUInt32 count = 0;
    viWrite(client.vi, reinterpret_cast<ViConstBuf>(query.data()),
            static_cast<ViUInt32>(query.size()), &count);
    size_t total = 0;
    while (total < kBlockMessage) {
      const ViUInt32 want = static_cast<ViUInt32>(std::min(kChunk, kBlockMessage - total));
      if (viRead(client.vi, buffer.data(), want, &count) < 0) {
        state.SkipWithError("viRead failed");
        return;
      }
      total += count;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockMessage));
}
BENCHMARK(BM_Block64MiB_Visa)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Block64MiB_PlainSocket(benchmark::State& state) {
  PlainClient client;
  std::vector<char> buffer(kChunk);
  const std::string query = "WAV:DATA? " + std::to_string(kBlock) + "\n";
  for (auto _ : state) {
    client.sendAll(query.data(), query.size());
    size_t total = 0;
    while (total < kBlockMessage) {
      ssize_t k = recv(client.fd, buffer.data(), std::min(kChunk, kBlockMessage - total), 0);
      if (k <= 0) {
        state.SkipWithError("recv failed");
        return;
      }
      total += static_cast<size_t>(k);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockMessage));
}
BENCHMARK(BM_Block64MiB_PlainSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The hive the launcher names, without a framework directory: the drivers
  // are loaded from beside libvisa.so, as installed.
  if (const char* hive = std::getenv("CVVISA_REGISTRY")) {
    std::ofstream(hive) << "Windows Registry Editor Version 5.00\n\n"
                        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Orsa\\CurrentVersion]\n\n";
  }
  simulator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
