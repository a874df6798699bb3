/*
 * Signs an operator in through a device-code approval, signs out, reports who is signed in, and
 * lists or picks projects on the service. login asks for a code, prints the approval URL,
 * optionally opens a browser, then polls until the service hands back a secret or the code's
 * lifetime ends. On success it revokes any credential already kept for the same address and stores
 * the new one. Every command reads the credentials file keyed by address. logout and projectUse
 * also rewrite a file: the credentials file for logout, the project config for projectUse.
 */
#include "service/account/account.h"

#include <algorithm>
#include <ostream>

#include "base/failure.h"
#include "base/process.h"
#include "base/table.h"
#include "service/client.h"

namespace ostrel::service {

namespace {

// Reads the id, email and name of an operator object. whoami passes it to decodeInto directly, and
// login applies it to the nested "operator" of a device-token answer.
operatorInfo readOperator(const json::value& v) {
    operatorInfo op;
    json::objectReader r(v, "main.operator", false);
    r.read("id", op.id);
    r.read("email", op.email);
    r.read("name", op.name);
    r.finish();
    return op;
}

// Writes the same three fields readOperator reads, so the JSON output lists id, email, name in
// that order.
json::value operatorValue(const operatorInfo& op) {
    json::value v = json::value::object();
    v.set("id", json::value::string(op.id));
    v.set("email", json::value::string(op.email));
    v.set("name", json::value::string(op.name));
    return v;
}

// Shared by login and whoami so both give the same text and JSON shape; the text names the
// operator by email, not by name.
cli::result signedInResult(const std::string& address, const operatorInfo& op) {
    json::value v = json::value::object();
    v.set("address", json::value::string(address));
    v.set("operator", operatorValue(op));
    return {fmt::format("signed in to {} as {}", address, op.email), v};
}

// Decodes an answer into a record; the step is named in the error.
template <typename F>
auto decodeInto(std::string_view body, std::string_view what, F read) {
    // Parsing and reading share one try, so a parse failure or a reader failure of type error is
    // wrapped as "decode <what>". Other exception types pass through unwrapped. The return type is
    // whatever read returns, which is why login's readers return a dummy 0.
    try {
        return read(json::parse(body));
    } catch (const error& e) {
        throw e.wrap(fmt::format("decode {}", what));
    }
}

// Revokes a token with that token itself as the credential.
void revoke(const config::settings& s, const config::credential& c) {
    // A copy is changed so only this one request carries the token being revoked, and the caller's
    // settings stay untouched.
    config::settings as = s;
    as.token = c.token;
    requestContent("DELETE", "/content/v1/tokens/" + escapeSegment(c.tokenId), std::nullopt, as);
}

}  // namespace

// Any platform other than "windows" or "darwin", unknown names included, gets xdg-open.
std::vector<std::string> browserCommand(const std::string& platform, const std::string& url) {
    if (platform == "windows") return {"rundll32", "url.dll,FileProtocolHandler", url};
    if (platform == "darwin") return {"open", url};
    return {"xdg-open", url};
}

void openBrowser(const std::string& url, const environment& env) {
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("https://", 0) != 0 && lower.rfind("http://", 0) != 0)
        throw errorf("open {}: not a web address", quote(url));
    std::vector<std::string> cmd = browserCommand(env.platform, url);
    // browserCommand returns at least two entries: the program first, then its arguments.
    startProcess(cmd[0], {cmd.begin() + 1, cmd.end()});
}

cli::result login(bool noBrowser, std::ostream& err, const config::settings& s, environment& env) {
    json::value codeRequest = json::value::object();
    // An empty hostname is sent as "unknown".
    codeRequest.set("hostname", json::value::string(env.hostname.empty() ? "unknown" : env.hostname));
    std::string deviceCode, verificationURL;
    std::int64_t expiresIn = 0, interval = 0;
    decodeInto(requestContent("POST", "/content/v1/device/codes", encodeBody(codeRequest), s), "device code",
               [&](const json::value& v) {
                   json::objectReader r(v, "main.deviceCode", false);
                   r.read("deviceCode", deviceCode);
                   r.read("verificationUrl", verificationURL);
                   r.read("expiresIn", expiresIn);
                   r.read("interval", interval);
                   r.finish();
                   return 0;
               });

    // The URL is printed before any browser is tried, so it shows with --no-browser and when
    // opening fails.
    err << "Approve the sign-in in the browser: " << verificationURL << '\n';
    err.flush();
    if (!noBrowser) {
        try {
            openBrowser(verificationURL, env);
        } catch (const std::exception&) {
            // The URL is printed; the operator can open it by hand.
        }
    }

    // With expiresIn 0 the deadline is already reached, so the loop never polls and the
    // expired-code error follows.
    const clock_time deadline = env.now() + std::chrono::seconds(expiresIn);
    // Interval is clamped to at least one second: 0 or a negative value gives a 1 s wait.
    const auto wait = std::chrono::seconds(std::max<std::int64_t>(interval, 1));
    json::value tokenRequest = json::value::object();
    tokenRequest.set("deviceCode", json::value::string(deviceCode));
    // The wait comes before each poll, so even the first poll waits one interval.
    while (env.now() < deadline) {
        env.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        std::string tokenID, secret;
        operatorInfo op;
        // The poll's answer may wait for the sign-in by design: no stall guard.
        request poll{"POST", s.address + "/content/v1/device/token", {{"Content-Type", "application/json"}},
                     encodeBody(tokenRequest), {}};
        if (!s.token.empty()) poll.headers.emplace_back("Authorization", "Bearer " + s.token);
        poll.waits = true;
        decodeInto(doContent(poll), "device token",
                   [&](const json::value& v) {
                       json::objectReader r(v, "main.deviceToken", false);
                       r.with("token", [&](const json::value& t) {
                           json::objectReader tr(t, "main.tokenInfo", false);
                           tr.read("id", tokenID);
                           tr.finish();
                       });
                       r.read("secret", secret);
                       r.with("operator", [&](const json::value& o) { op = readOperator(o); });
                       r.finish();
                       return 0;
                   });
        // An answer with no secret means the sign-in is not approved yet, so the loop polls again.
        if (secret.empty()) continue;
        try {
            // The secret is checked before anything is read or written. One with a control
            // character ends the login, wrapped as "device token", and nothing is stored.
            config::checkToken(secret);
        } catch (const error& e) {
            throw e.wrap("device token");
        }

        // The credentials are read only after approval. The old token for this address is revoked
        // with itself, and any failure of that is ignored.
        config::credentials creds = config::readCredentials(env);
        if (auto it = creds.find(s.address); it != creds.end()) {
            try {
                revoke(s, it->second);
            } catch (const std::exception&) {
                // The old token may be gone already; the new sign-in stands either way.
            }
        }
        // Assigning by address keeps at most one credential per address.
        creds[s.address] = config::credential{op.email, tokenID, secret};
        config::writeCredentials(env, creds);
        return signedInResult(s.address, op);
    }
    // Exit 4 once the deadline passes without a secret.
    throw failureError(4, "device_code_not_found", "the sign-in code expired, run ostrel login again");
}

cli::result logout(const config::settings& s, environment& env) {
    // Only the credentials file is consulted, so a token supplied another way does not count as
    // signed in.
    config::credentials creds = config::readCredentials(env);
    auto it = creds.find(s.address);
    if (it == creds.end()) throw failureError(3, "not_signed_in", fmt::format("not signed in to {}", s.address));
    // A token that cannot be sent was never one the service issued: there is nothing to revoke.
    bool sendable = true;
    try {
        // A token that fails checkToken is erased without any request.
        config::checkToken(it->second.token);
    } catch (const error&) {
        sendable = false;
    }
    if (sendable) {
        try {
            revoke(s, it->second);
        } catch (const error& e) {
            // A token the service no longer knows or accepts is as good as revoked.
            const failure* f = e.classification();
            // An error classified with exit 3 or 4 counts as revoked. Any other error, or one with
            // no classification, is rethrown before the erase, so the credential stays.
            if (!f || (f->exit != 3 && f->exit != 4)) throw;
        }
    }
    // The erase happens only after revocation succeeded, was skipped, or was counted as done.
    creds.erase(s.address);
    config::writeCredentials(env, creds);
    json::value v = json::value::object();
    v.set("address", json::value::string(s.address));
    return {fmt::format("signed out of {}", s.address), v};
}

cli::result whoami(const config::settings& s) {
    // Called before any request; when not signed in the command ends there (exit 3 in the tests).
    s.signedIn();
    operatorInfo op = decodeInto(requestContent("GET", "/content/v1/operator", std::nullopt, s), "operator", readOperator);
    return signedInResult(s.address, op);
}

std::vector<projectSummary> listProjects(const config::settings& s) {
    s.signedIn();
    return decodeInto(requestContent("GET", "/content/v1/projects", std::nullopt, s), "projects",
                      [](const json::value& v) {
                          std::vector<projectSummary> out;
                          // A null answer is read as no projects. Any other non-array value is
                          // refused with an error naming its kind.
                          if (v.isNull()) return out;
                          if (!v.isArray())
                              throw errorf("json: cannot unmarshal {} into Go value of type []main.projectSummary",
                                           v.kindName());
                          for (const auto& item : v.items()) {
                              projectSummary p;
                              json::objectReader r(item, "main.projectSummary", false);
                              r.read("id", p.id);
                              r.read("name", p.name);
                              r.read("role", p.role);
                              r.finish();
                              out.push_back(p);
                          }
                          return out;
                      });
}

cli::result projectList(const config::settings& s) {
    std::vector<projectSummary> projects = listProjects(s);
    // The header row is always written, so an empty list still prints NAME, ROLE, ID. Rows and
    // JSON entries keep the service's order.
    tableWriter t;
    t.row({"NAME", "ROLE", "ID"});
    json::value list = json::value::array();
    for (const auto& p : projects) {
        t.row({p.name, p.role, p.id});
        json::value v = json::value::object();
        v.set("id", json::value::string(p.id));
        v.set("name", json::value::string(p.name));
        v.set("role", json::value::string(p.role));
        list.push(std::move(v));
    }
    json::value v = json::value::object();
    v.set("projects", std::move(list));
    return {t.text(), v};
}

cli::result projectUse(const std::string& nameOrID, const config::settings& s, environment& env) {
    std::vector<projectSummary> matches;
    // Both id and name must match exactly, so a project whose name equals another project's id
    // matches too.
    for (auto& p : listProjects(s))
        if (p.id == nameOrID || p.name == nameOrID) matches.push_back(p);
    if (matches.empty())
        throw failureError(4, "project_not_found",
                           fmt::format("no project named {}, ostrel project list shows them", quote(nameOrID)));
    // With more than one match nothing is written. The ids are listed in the service's order,
    // comma-separated.
    if (matches.size() > 1) {
        std::string ids;
        for (const auto& p : matches) ids += (ids.empty() ? "" : ", ") + p.id;
        throw usageError("{} projects are named {}, use one by its id: {}", matches.size(), quote(nameOrID), ids);
    }
    const projectSummary& p = matches.front();
    // The project config path comes from the settings' config path and the environment.
    std::string path = config::projectConfigPath(env, s.configPath);
    // Writes the settings' address and environment with the chosen project's id.
    config::writeProjectConfig(path, s.address, p.id, s.environment);
    json::value v = json::value::object();
    v.set("path", json::value::string(path));
    v.set("address", json::value::string(s.address));
    v.set("project", json::value::string(p.id));
    v.set("name", json::value::string(p.name));
    v.set("environment", json::value::string(s.environment));
    return {fmt::format("using {} ({}) in {}, written to {}", p.name, p.id, s.environment, path), v};
}

}  // namespace ostrel::service
