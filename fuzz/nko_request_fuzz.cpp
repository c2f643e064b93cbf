// The daemon's whole request path (framing, parsing, object creation, close)
// with real objects in an in-process store, as cvvisad keeps them.
//
// Input: first byte odd: the rest is a request text, framed as the client
// frames it (length word, text, NUL); even: the rest is the raw bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "NkoServer.h"
#include "platform/object_client.h"
#include "platform/object_store.h"
#include "platform/win32.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/cvvisa-fuzz.XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    abort();
  }
  setenv("CVVISA_RUNTIME_DIR", dir, 1);
  setenv("CVVISA_EVENTLOG", (std::string(dir) + "/eventlog").c_str(), 1);
  // The objects live in this process, as they do in cvvisad.
  cvplat::useInProcessObjectStore(new cvplat::ObjectStore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static cvvisad::NkoServer server;
  static const cvvisad::PeerIdentity self{static_cast<uint32_t>(getpid()),
                                          static_cast<uint32_t>(getuid())};
  if (size == 0) return 0;
  std::string request;
  if (data[0] & 1) {
    uint32_t n = static_cast<uint32_t>(size);  // text + NUL
    request.assign({static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)});
    request.append(reinterpret_cast<const char*>(data + 1), size - 1);
    request.push_back('\0');
  } else {
    request.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  std::string reply = server.handleRequest(request.data(), request.size(), self);
  // Every reply is "<number>,<number>".
  size_t comma = reply.find(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == reply.size() ||
      reply.find_first_not_of("0123456789", comma + 1) != std::string::npos ||
      reply.find_first_not_of("0123456789", 0) != comma) {
    fprintf(stderr, "malformed reply '%s'\n", reply.c_str());
    abort();
  }
  // Keep the handle table and the namespace small across millions of inputs.
  if (server.heldCount() > 64) server.closeAll();
  return 0;
}
