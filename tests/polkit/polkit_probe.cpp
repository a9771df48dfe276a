// Asks polkit through the program's own consent backend and prints the answer, so a
// script can run it as different users against a bus and a polkit daemon of its own.
// Usage: polkit_probe BUS-ADDRESS ACTION-ID available|verify
#include <cstdio>
#include <future>
#include <string>

#include "platform/posix/polkit_consent.hpp"

int main(int argc, char** argv) {
  using namespace korvenhale;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BUS-ADDRESS ACTION-ID available|verify\n", argv[0]);
    return 2;
  }
  auto verifier = platform::polkit::make_verifier({argv[1], argv[2]});
  std::promise<Result<bool>> answer;
  auto done = [&answer](Result<bool> outcome) { answer.set_value(std::move(outcome)); };
  if (std::string(argv[3]) == "available") verifier->check_availability(done);
  else verifier->request_verification("Desbloquear Korvenhale", done);
  auto outcome = answer.get_future().get();
  if (outcome) std::printf("%s\n", *outcome ? "true" : "false");
  else std::printf("error: %s\n", outcome.error().c_str());
  return 0;
}
