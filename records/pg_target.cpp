#include "records/pg_target.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace lumo::records {

namespace {

// A target starting with either prefix goes to ParseUri; neither is a prefix of the other, so
// their order does not matter.
constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

// libpq's connection keywords: a keyword/value target begins with one of them.
constexpr std::string_view kKeywords[] = {
    "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "require_auth",
    "channel_binding", "connect_timeout", "client_encoding", "options", "application_name",
    "fallback_application_name", "keepalives", "keepalives_idle", "keepalives_interval",
    "keepalives_count", "tcp_user_timeout", "replication", "gssencmode", "sslmode",
    "sslnegotiation", "sslcompression", "sslcert", "sslkey", "sslpassword", "sslcertmode",
    "sslrootcert", "sslcrl", "sslcrldir", "sslsni", "requirepeer", "ssl_min_protocol_version",
    "ssl_max_protocol_version", "krbsrvname", "gsslib", "gssdelegation", "service",
    "target_session_attrs", "load_balance_hosts", "requiressl", "authtype", "tty",
    "oauth_client_id"};

// What the parsers collect: the last value of each keyword wins, as in libpq.
using Values = std::map<std::string, std::string, std::less<>>;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The prefix's length, which is where ParseUri starts reading; 0 means the target is read as
// keyword/value text.
std::size_t SchemeLength(std::string_view target) {
    for (std::string_view scheme : kSchemes)
        if (target.starts_with(scheme)) return scheme.size();
    return 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text` into `out`, so "a%20b" gives "a b". It fails on a truncated or non-hex
// escape and on %00, leaving in `error` a phrase that callers prefix.
bool Decode(std::string_view text, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the "%", and high is tested before text[i + 2] is read, so a
        // short or bad escape leaves low at -1.
        const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0) {
            error = "a \"%\" not followed by two hex digits";
            return false;
        }
        if (high == 0 && low == 0) {
            error = "a %00 in it";
            return false;
        }
        // "%41", for example, gives 4 * 16 + 1 = 65; i then skips both digits.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Stores `text`, percent-decoded, under `key` (nothing for an empty text, as libpq does for the
// URI's own parts).
bool Store(Values& values, const std::string& key, std::string_view text, std::string& error) {
    std::string decoded;
    if (!Decode(text, decoded, error)) {
        // The result reads like "its host has a %00 in it"; the target itself is never quoted.
        error = "its " + key + " has " + error;
        return false;
    }
    values[key] = std::move(decoded);
    return true;
}

// postgresql://[user[:password]@][host[:port][,...]][/dbname][?name=value[&...]], split where
// libpq splits it.
bool ParseUri(std::string_view uri, Values& values, std::string& error) {
    // p walks the URI from just after the scheme, and at_end and is guard every read of uri[p].
    std::size_t p = SchemeLength(uri);
    const auto at_end = [&] { return p >= uri.size(); };
    const auto is = [&](char c) { return !at_end() && uri[p] == c; };

    const std::size_t credentials = uri.find_first_of("@/", p);
    if (credentials != std::string_view::npos && uri[credentials] == '@') {
        const std::string_view userinfo = uri.substr(p, credentials - p);
        const auto colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        // An empty user is not stored, but a colon stores the password even when it is empty, so
        // "bob:@db" gives an empty password.
        if (!user.empty() && !Store(values, "user", user, error)) return false;
        if (colon != std::string_view::npos) {
            std::string password;  // kept apart from the name: see PgTargetPassword
            if (!Decode(userinfo.substr(colon + 1), password, error)) {
                error = "its password has " + error;
                return false;
            }
            values["password"] = std::move(password);
        }
        p = credentials + 1;
    }

    std::string hosts, ports;
    char stop = '\0';
    // Each pass reads one host, bracketed or running up to one of ":/?,", and its optional port.
    // Hosts and ports grow in step, so "a,b:6000" gives hosts "a,b" and ports ",6000", whose empty
    // slot becomes 5432 later.
    for (;;) {
        std::string_view host;
        if (is('[')) {
            const std::size_t close = uri.find(']', p + 1);
            if (close == std::string_view::npos) {
                error = "an IPv6 address without its \"]\"";
                return false;
            }
            // The brackets are dropped, so the stored host is the bare address.
            host = uri.substr(p + 1, close - p - 1);
            if (host.empty()) {
                error = "an empty IPv6 address";
                return false;
            }
            p = close + 1;
            if (!at_end() && !is(':') && !is('/') && !is('?') && !is(',')) {
                error = "a character after an IPv6 address where \":\" or \"/\" belongs";
                return false;
            }
        } else {
            const std::size_t end = std::min(uri.find_first_of(":/?,", p), uri.size());
            host = uri.substr(p, end - p);
            p = end;
        }
        // Hosts are gathered raw and percent-decoded only once, as a whole list, by Store below.
        hosts += host;
        stop = at_end() ? '\0' : uri[p];
        if (stop == ':') {
            const std::size_t end = std::min(uri.find_first_of("/?,", p + 1), uri.size());
            ports += uri.substr(p + 1, end - p - 1);
            p = end;
            stop = at_end() ? '\0' : uri[p];
        }
        // After the loop, stop is '\0', '/' or '?', which decides what is read next.
        if (stop != ',') break;
        ++p;
        hosts += ',';
        ports += ',';
    }
    if (!hosts.empty() && !Store(values, "host", hosts, error)) return false;
    if (!ports.empty() && !Store(values, "port", ports, error)) return false;

    // The database runs up to "?" or the end, and an empty one stores nothing.
    if (stop == '/') {
        const std::size_t end = std::min(uri.find('?', p + 1), uri.size());
        const std::string_view dbname = uri.substr(p + 1, end - p - 1);
        if (!dbname.empty() && !Store(values, "dbname", dbname, error)) return false;
        p = end;
        stop = at_end() ? '\0' : '?';
    }
    if (stop != '?') return true;

    // Parameters are split on "&", and each needs exactly one "=". An empty segment, as in
    // "a=1&&b=2", fails for lack of "=", while a trailing "&" simply ends the loop.
    std::string_view params = uri.substr(p + 1);
    while (!params.empty()) {
        const std::size_t amp = std::min(params.find('&'), params.size());
        const std::string_view param = params.substr(0, amp);
        params = amp < params.size() ? params.substr(amp + 1) : std::string_view();
        const std::size_t equals = param.find('=');
        if (equals == std::string_view::npos) {
            error = "a query parameter without \"=\"";
            return false;
        }
        if (param.find('=', equals + 1) != std::string_view::npos) {
            error = "a query parameter with two \"=\"";
            return false;
        }
        std::string key;
        // Name and value are decoded before the keyword check, so an encoded name is checked in
        // its decoded form.
        if (!Decode(param.substr(0, equals), key, error)) {
            error = "a query parameter's name has " + error;
            return false;
        }
        std::string value;
        if (!Decode(param.substr(equals + 1), value, error)) {
            error = "a query parameter's value has " + error;
            return false;
        }
        if (key == "ssl" && value == "true") {  // libpq's reading of a JDBC habit
            key = "sslmode";
            value = "require";
        }
        if (std::find(std::begin(kKeywords), std::end(kKeywords), key) == std::end(kKeywords)) {
            error = "an unknown query parameter";
            return false;
        }
        values[key] = std::move(value);
    }
    return true;
}

// name = value ..., values bare (a backslash escapes the next character) or in single quotes.
bool ParseKeywords(std::string_view text, Values& values, std::string& error) {
    // Keys end at "=" or whitespace, and whitespace may surround the "=". Since whitespace after
    // "=" is skipped, an empty value has to be written as ''.
    std::size_t p = 0;
    while (p < text.size()) {
        if (IsSpace(text[p])) {
            ++p;
            continue;
        }
        const std::size_t start = p;
        while (p < text.size() && text[p] != '=' && !IsSpace(text[p])) ++p;
        const std::string key(text.substr(start, p - start));
        while (p < text.size() && IsSpace(text[p])) ++p;
        // A key with no "=" fails here, as does the end of text right after a key. An empty key,
        // as in "=x", passes this test and fails at the keyword check instead.
        if (p >= text.size() || text[p] != '=') {
            error = "a word without \"=\" after it";
            return false;
        }
        ++p;
        while (p < text.size() && IsSpace(text[p])) ++p;
        std::string value;
        // Inside quotes a backslash takes the next character literally, and a backslash at the
        // very end leaves the quote unclosed.
        if (p < text.size() && text[p] == '\'') {
            ++p;
            for (;;) {
                if (p >= text.size()) {
                    error = "a quoted value without its closing quote";
                    return false;
                }
                if (text[p] == '\\') {
                    if (++p < text.size()) value += text[p++];
                } else if (text[p] == '\'') {
                    ++p;
                    break;
                } else {
                    value += text[p++];
                }
            }
        } else {
            // A bare value ends at whitespace. A backslash lets the next character, a space
            // included, into the value, and a trailing backslash is dropped.
            while (p < text.size() && !IsSpace(text[p])) {
                if (text[p] == '\\') {
                    if (++p < text.size()) value += text[p++];
                } else {
                    value += text[p++];
                }
            }
        }
        // The value is read before the key is checked, so a quoting error is reported ahead of an
        // unknown keyword; a repeated key keeps its last value.
        if (std::find(std::begin(kKeywords), std::end(kKeywords), key) == std::end(kKeywords)) {
            error = "an unknown keyword";
            return false;
        }
        values[key] = std::move(value);
    }
    return true;
}

// Splits on every comma and keeps empty parts: "a,,b" gives three parts and "" gives one empty
// part, so a parsed target always has at least one host.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        parts.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// Only ASCII letters change; every other byte is kept.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Keeps letters, digits and "-._~" and writes any other byte as %XX in uppercase hex, so "/tmp"
// becomes "%2Ftmp" and a space becomes "%20".
std::string Encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// A missing key reads as "", which callers treat as not given.
std::string Value(const Values& values, std::string_view key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

}  // namespace

// A URI is recognised by its scheme. Otherwise the first word after leading whitespace must be a
// libpq keyword followed by optional whitespace and "=", so "host = db" is a target while
// "/var/x.db" and "foo=1" are not.
bool IsPostgresTarget(std::string_view target) {
    if (SchemeLength(target)) return true;
    std::size_t p = 0;
    while (p < target.size() && IsSpace(target[p])) ++p;
    const std::size_t start = p;
    while (p < target.size() && target[p] != '=' && !IsSpace(target[p])) ++p;
    const std::string_view key = target.substr(start, p - start);
    while (p < target.size() && IsSpace(target[p])) ++p;
    return p < target.size() && target[p] == '=' &&
           std::find(std::begin(kKeywords), std::end(kKeywords), key) != std::end(kKeywords);
}

std::optional<PgTarget> ParsePgTarget(std::string_view target, std::string& error) {
    Values values;
    if (SchemeLength(target) ? !ParseUri(target, values, error)
                             : !ParseKeywords(target, values, error)) {
        return std::nullopt;
    }
    PgTarget db;
    // A host names the server; hostaddr alone gives its address without a name.
    std::string hosts = Value(values, "host");
    if (hosts.empty()) hosts = Value(values, "hostaddr");
    // Hosts are lowercased so different spellings of a name match, while socket directories, which
    // start with "/", keep their case. An empty list yields one empty host.
    for (std::string& host : Split(hosts))
        db.hosts.push_back(host.starts_with('/') ? host : Lower(std::move(host)));
    const std::string port_list = Value(values, "port");
    std::vector<std::string> ports = port_list.empty() ? std::vector<std::string>{}
                                                       : Split(port_list);
    // Ports must number zero, one, or one per host, so 2 ports for 3 hosts fail here.
    if (ports.size() > 1 && ports.size() != db.hosts.size()) {
        error = std::to_string(ports.size()) + " ports for " + std::to_string(db.hosts.size()) +
                " hosts";
        return std::nullopt;
    }
    // One port serves every host; none given: the default for each.
    ports.resize(db.hosts.size(), ports.empty() ? std::string() : ports.front());
    for (const std::string& port : ports) {
        // Whitespace anywhere in a port is dropped, and an empty slot takes 5432.
        std::string digits;
        for (const char c : port)
            if (!IsSpace(c)) digits += c;
        if (digits.empty()) digits = "5432";
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            error = "a port that is not a number";
            return std::nullopt;
        }
        // Leading zeros are removed but one digit stays: "05432" gives "5432" and "000" gives "0".
        // The length test runs before stoul, so "65536" and "123456" both fail without stoul
        // seeing a long digit run.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (digits.size() > 5 || std::stoul(digits) > 65535) {
            error = "a port out of range";
            return std::nullopt;
        }
        db.ports.push_back(std::move(digits));
    }
    db.user = Value(values, "user");
    db.hostaddr = Value(values, "hostaddr");
    db.options = Value(values, "options");
    db.service = Value(values, "service");
    db.dbname = Value(values, "dbname");
    // With neither dbname nor user given, dbname stays empty.
    if (db.dbname.empty()) db.dbname = db.user;
    return db;
}

// Parses the target again. A malformed target and one without a password both give none, and an
// empty password gives "".
std::optional<std::string> PgTargetPassword(std::string_view target) {
    Values values;
    std::string error;
    if (SchemeLength(target) ? !ParseUri(target, values, error)
                             : !ParseKeywords(target, values, error)) {
        return std::nullopt;
    }
    const auto found = values.find("password");
    if (found == values.end()) return std::nullopt;
    return found->second;
}

std::optional<std::map<std::string, std::string>> PgTargetSettings(std::string_view target) {
    Values values;
    std::string error;
    if (SchemeLength(target) ? !ParseUri(target, values, error)
                             : !ParseKeywords(target, values, error)) {
        return std::nullopt;
    }
    // Keys and values are copied unchanged, password included, into a map with the default
    // ordering.
    return std::map<std::string, std::string>(values.begin(), values.end());
}

std::string PgTargetName(const PgTarget& db) {
    std::string name = "postgresql://";
    // Only user, hosts, ports and dbname are written, so a password never enters the name.
    if (!db.user.empty()) name += Encode(db.user) + "@";
    for (std::size_t i = 0; i < db.hosts.size(); ++i) {
        if (i) name += ',';
        const std::string& host = db.hosts[i];
        // A host with ":" that is not a socket path is taken as IPv6 and bracketed. Only "%" in it
        // is encoded, so "fe80::1%eth0" becomes "[fe80::1%25eth0]".
        const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('/');
        if (ipv6) {
            name += '[';
            for (const char c : host) name += c == '%' ? std::string("%25") : std::string(1, c);
            name += ']';
        } else {
            name += Encode(host);
        }
        // Every host gets an explicit port. 5432 is used only when ports is shorter than hosts,
        // which ParsePgTarget's output never is.
        name += ":" + (i < db.ports.size() ? db.ports[i] : std::string("5432"));
    }
    return name + "/" + Encode(db.dbname);
}

std::string PgQueueName(const PgTarget& db) {
    std::string name = PgTargetName(db);
    char separator = '?';
    // hostaddr and then options, in this fixed order, each only when non-empty: the first gets "?"
    // and a later one "&". The service is left out.
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"hostaddr", db.hostaddr},
                                     {"options", db.options}}) {
        if (value.empty()) continue;
        name += separator + std::string(key) + "=" + Encode(value);
        separator = '&';
    }
    return name;
}

std::string ShownTarget(std::string_view target) {
    if (!IsPostgresTarget(target)) return std::string(target);
    std::string error;
    const auto db = ParsePgTarget(target, error);
    // A malformed target is replaced by a fixed text and its error is dropped, so nothing of it is
    // shown.
    return db ? PgTargetName(*db) : kMalformedTarget;
}

bool PgServerRefused(std::string_view why) {
    // Only a message containing "FATAL" (case-sensitive) can count as a refusal.
    if (why.find("FATAL") == std::string_view::npos) return false;
    // Any of these phrases marks a server that cannot take connections now, so "FATAL: the
    // database system is starting up" is not a refusal, while "FATAL: password authentication
    // failed" is.
    for (const char* away : {"starting up", "shutting down", "recovery", "not yet accepting",
                             "too many", "terminating"}) {
        if (why.find(away) != std::string_view::npos) return false;
    }
    return true;
}

bool PgSettingsRefused(std::string_view why) {
    // A case-sensitive substring match: the first listed phrase found anywhere in the message
    // makes it a refusal of the settings.
    for (const char* refusal : {"invalid connection option", "invalid sslmode value",
                                "invalid target_session_attrs value", "invalid integer value",
                                "invalid value for parameter", "invalid channel_binding value",
                                "invalid gssencmode value", "invalid require_auth",
                                "invalid sslcertmode value", "invalid sslnegotiation value",
                                "missing \"=\" after", "unterminated quoted string",
                                "does not match host name", "root certificate file",
                                "could not read root certificate", "certificate verify failed",
                                "could not open certificate file", "could not load private key",
                                "certificate present, but not private key",
                                "server does not support SSL"}) {
        if (why.find(refusal) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace lumo::records
