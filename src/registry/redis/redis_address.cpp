#include "registry/redis/redis_address.hpp"

#include <charconv>

#include "core/ascii_case.hpp"

namespace relay {
namespace {

constexpr std::string_view kTcpForm = "redis://[user:password@]host:port[/db]";
constexpr std::string_view kTlsForm = "rediss://[user:password@]host:port[/db]";
constexpr std::string_view kUnixForm = "unix://[[user]:password@]/path/to/socket[?db=N]";
constexpr std::string_view kSentinelForm =
    "redis+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]";
constexpr std::string_view kTlsSentinelForm =
    "rediss+sentinel://[[user]:password@]host:port[,host:port...]/MASTERNAME[/db]";
// sockaddr_un's sun_path holds 108 bytes, the final zero included.
constexpr std::size_t kMaxSocketPath = 107;

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool hasControlOrSpace(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

bool fitsHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '[' ||
        c == ']') {
      return false;
    }
  }
  return !host.empty();
}

// "" or why it failed; the message never holds the text.
std::string readUserInfo(std::string_view userInfo, std::string& user,
                         std::optional<std::string>& password) {
  const auto colon = userInfo.find(':');
  if (colon == std::string_view::npos) return "the user is not followed by :password";
  auto decodedUser = percentDecoded(userInfo.substr(0, colon));
  auto decodedPassword = percentDecoded(userInfo.substr(colon + 1));
  if (!decodedUser || !decodedPassword) return "a bad percent-escape in the user or the password";
  if (decodedPassword->empty()) return "the password is empty";
  user = std::move(*decodedUser);
  password = std::move(*decodedPassword);
  return "";
}

std::string readDatabase(std::string_view text, std::int64_t& db) {
  if (!allDigits(text) || text.size() > 9) return "the database is not a whole number";
  std::from_chars(text.data(), text.data() + text.size(), db);
  return "";
}

std::string readEndpoint(std::string_view hostPort, RedisEndpoint& endpoint) {
  std::string_view portText;
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return "an IPv6 address without its closing ]";
    endpoint.host = std::string(hostPort.substr(1, close - 1));
    if (endpoint.host.empty() ||
        endpoint.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return "a bad IPv6 address";
    }
    if (hostPort.substr(close + 1, 1) != ":") return "the port is missing";
    portText = hostPort.substr(close + 2);
  } else {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return "the port is missing";
    endpoint.host = std::string(hostPort.substr(0, colon));
    if (!fitsHost(endpoint.host) || endpoint.host.find(':') != std::string::npos) {
      return "the host is missing or holds characters a host cannot hold";
    }
    portText = hostPort.substr(colon + 1);
  }
  unsigned port = 0;
  if (!allDigits(portText) || portText.size() > 5) return "the port is not a number";
  std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (port == 0 || port > 65535) return "the port is not between 1 and 65535";
  endpoint.port = static_cast<std::uint16_t>(port);
  return "";
}

// Reads "name=value&…" into `set(name, value)`, which gives "" or why the pair is refused.
template <class Set>
std::string readQuery(std::string_view query, Set set) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return "a parameter without =value";
    auto value = percentDecoded(pair.substr(eq + 1));
    if (!value) return "a bad percent-escape in a parameter";
    if (std::string why = set(pair.substr(0, eq), *value); !why.empty()) return why;
  }
  return "";
}

std::variant<RedisAddress, std::string> parseTcp(std::string_view rest, bool tls) {
  const std::string_view form = tls ? kTlsForm : kTcpForm;
  const auto fail = [form](std::string_view what) {
    return std::string("expected ") + std::string(form) + ": " + std::string(what);
  };
  RedisAddress address;
  address.transport = tls ? RedisAddress::Transport::tls : RedisAddress::Transport::tcp;
  if (rest.starts_with('/')) {
    if (tls) return fail("the host is missing");
    return fail("the host is missing; a Unix socket is written unix:///path/to/socket[?db=N]");
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string why = readUserInfo(rest.substr(0, at), address.user, address.password);
    if (!why.empty()) return fail(why);
    rest = rest.substr(at + 1);
  }
  std::string_view hostPort = rest;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      if (std::string why = readDatabase(db, address.db); !why.empty()) return fail(why);
    }
  }
  RedisEndpoint endpoint;
  if (std::string why = readEndpoint(hostPort, endpoint); !why.empty()) return fail(why);
  address.host = std::move(endpoint.host);
  address.port = endpoint.port;
  return address;
}

std::variant<RedisAddress, std::string> parseUnix(std::string_view rest) {
  const auto fail = [](std::string_view what) {
    return std::string("expected ") + std::string(kUnixForm) + ": " + std::string(what);
  };
  RedisAddress address;
  address.transport = RedisAddress::Transport::unixSocket;
  const auto slash = rest.find('/');
  if (const auto at = rest.find('@'); at != std::string_view::npos && at < slash) {
    const std::string why = readUserInfo(rest.substr(0, at), address.user, address.password);
    if (!why.empty()) return fail(why);
    rest = rest.substr(at + 1);
  }
  if (!rest.starts_with('/')) return fail("the socket path does not begin with /");
  std::string_view pathText = rest;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    pathText = rest.substr(0, question);
    const std::string why =
        readQuery(rest.substr(question + 1), [&](std::string_view name, const std::string& value) {
          if (name != "db") return std::string("an unknown parameter (only db=N is known)");
          return readDatabase(value, address.db);
        });
    if (!why.empty()) return fail(why);
  }
  auto path = percentDecoded(pathText);
  if (!path) return fail("a bad percent-escape in the socket path");
  if (path->size() < 2 || path->back() == '/') return fail("the socket path names no file");
  if (path->find('\0') != std::string::npos) return fail("the socket path holds a zero byte");
  if (path->size() > kMaxSocketPath) return fail("the socket path is longer than 107 bytes");
  address.socketPath = std::move(*path);
  return address;
}

std::variant<RedisAddress, std::string> parseSentinel(std::string_view rest, bool tls) {
  const std::string_view form = tls ? kTlsSentinelForm : kSentinelForm;
  const auto fail = [form](std::string_view what) {
    return std::string("expected ") + std::string(form) + ": " + std::string(what);
  };
  RedisAddress address;
  address.transport = tls ? RedisAddress::Transport::tls : RedisAddress::Transport::tcp;
  std::string_view query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string why = readUserInfo(rest.substr(0, at), address.user, address.password);
    if (!why.empty()) return fail(why);
    rest = rest.substr(at + 1);
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("the master's name is missing");
  std::string_view hosts = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  while (true) {
    const auto comma = hosts.find(',');
    RedisEndpoint endpoint;
    if (std::string why = readEndpoint(hosts.substr(0, comma), endpoint); !why.empty()) {
      return fail(why);
    }
    address.sentinels.push_back(std::move(endpoint));
    if (comma == std::string_view::npos) break;
    hosts = hosts.substr(comma + 1);
  }
  const auto nameEnd = path.find('/');
  auto name = percentDecoded(path.substr(0, nameEnd));
  if (!name || name->empty() || hasControlOrSpace(*name)) {
    return fail("the master's name is missing or holds spaces or control characters");
  }
  address.masterName = std::move(*name);
  if (nameEnd != std::string_view::npos && nameEnd + 1 < path.size()) {
    if (std::string why = readDatabase(path.substr(nameEnd + 1), address.db); !why.empty()) {
      return fail(why);
    }
  }
  const std::string why = readQuery(query, [&](std::string_view key, const std::string& value) {
    if (key == "sentinel_user") {
      address.sentinelUser = value;
    } else if (key == "sentinel_password") {
      if (value.empty()) return std::string("the sentinel_password is empty");
      address.sentinelPassword = value;
    } else if (key == "wait_replicas") {
      if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        return std::string("wait_replicas is not a whole number from 0 to 9");
      }
      address.waitReplicas = value[0] - '0';
    } else {
      return std::string(
          "an unknown parameter (sentinel_user, sentinel_password and wait_replicas are known)");
    }
    return std::string();
  });
  if (!why.empty()) return fail(why);
  if (!address.sentinelUser.empty() && !address.sentinelPassword) {
    return fail("a sentinel_user without a sentinel_password");
  }
  return address;
}

}  // namespace

std::string RedisEndpoint::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

std::string RedisAddress::maskedText() const {
  std::string credentials;
  if (password) credentials = user + ":***@";
  if (viaSentinel()) {
    std::string out =
        (transport == Transport::tls ? "rediss+sentinel://" : "redis+sentinel://") + credentials;
    for (std::size_t i = 0; i < sentinels.size(); ++i) {
      out += (i == 0 ? "" : ",") + sentinels[i].text();
    }
    out += "/" + masterName;
    if (db != 0) out += "/" + std::to_string(db);
    std::string query;
    if (!sentinelUser.empty()) query += "&sentinel_user=" + sentinelUser;
    if (sentinelPassword) query += "&sentinel_password=***";
    if (waitReplicas != 0) query += "&wait_replicas=" + std::to_string(waitReplicas);
    if (!query.empty()) out += "?" + query.substr(1);
    return out;
  }
  if (transport == Transport::unixSocket) {
    std::string out = "unix://" + credentials + socketPath;
    if (db != 0) out += "?db=" + std::to_string(db);
    return out;
  }
  std::string out = transport == Transport::tls ? "rediss://" : "redis://";
  out += credentials + RedisEndpoint{host, port}.text();
  if (db != 0) out += "/" + std::to_string(db);
  return out;
}

std::variant<RedisAddress, std::string> parseRedisAddress(std::string_view text) {
  const struct {
    std::string_view scheme;
    std::variant<RedisAddress, std::string> (*parse)(std::string_view);
  } forms[] = {
      {"redis://", [](std::string_view rest) { return parseTcp(rest, false); }},
      {"rediss://", [](std::string_view rest) { return parseTcp(rest, true); }},
      {"unix://", parseUnix},
      {"redis+unix://", parseUnix},
      {"redis+sentinel://", [](std::string_view rest) { return parseSentinel(rest, false); }},
      {"rediss+sentinel://", [](std::string_view rest) { return parseSentinel(rest, true); }},
  };
  for (const auto& form : forms) {
    if (text.starts_with(form.scheme)) return form.parse(text.substr(form.scheme.size()));
  }
  return std::string("expected ") + std::string(kTcpForm) +
         ": the value does not begin with redis://, rediss://, unix://, redis+unix://, "
         "redis+sentinel:// or rediss+sentinel://";
}

}  // namespace relay
