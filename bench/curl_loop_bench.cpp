// The reference side of the fan-out figures: what the fan-out costs at best with libcurl.
// Makes the same N sequential fresh-connection POSTs of one JSON body that the relay makes for
// one notification, `rounds` times, and prints the median milliseconds per round.
//
// Usage: curl_loop_bench <rounds> <body-file> <url>...
//        curl_loop_bench --idle   (initialises libcurl, prints "ready" and waits to be killed: the
//                                  floor for the relay's start-up time and idle memory)
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool postOnce(const std::string& url, const std::string& body) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(easy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return rc == CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--idle") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <rounds> <body-file> <url>...\n", argv[0]);
    return 2;
  }
  const int rounds = std::stoi(argv[1]);
  std::ifstream in(argv[2], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> urls(argv + 3, argv + argc);
  curl_global_init(CURL_GLOBAL_ALL);
  std::vector<double> ms;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& url : urls) failures += postOnce(url, body) ? 0 : 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}
