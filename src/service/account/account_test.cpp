/*
 * Tests drive the tool through the serviceTest fixture's run against a scripted test service. They
 * check exit codes, output, the requests the service saw, and the credentials left on disk.
 * Covered cases: login polling and re-login revocation, login failure answers, tokens with control
 * characters from every source, logout by revocation status, whoami and project listing, and
 * project selection and writing, including through a symlink. Browser command selection per
 * platform is tested directly.
 */
#include "service/account/account.h"

#include <gtest/gtest.h>

#include "service/service_test_support.h"

namespace ostrel::service {
namespace {

using testsupport::serviceTest;
using testsupport::toolRun;

TEST_F(serviceTest, loginApprovesOnTheSecondPollAndKeepsTheToken) {
    // The fixture's service approves only on the second device-token poll, so two polls and two
    // sleeps are expected.
    toolRun r = run({"login", "--no-browser"});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::string addr = service.address();
    EXPECT_EQ(r.out, "signed in to " + addr + " as dev@example.com\n");
    // rfind(prefix, 0) == 0 is a starts-with check.
    EXPECT_EQ(r.err.rfind("Approve the sign-in in the browser: " + addr + "/device?code=", 0), 0u) << r.err;
    // An interval of 0 still waits a second between polls.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(1)}));
    auto codes = service.requestsTo("/content/v1/device/codes");
    ASSERT_EQ(codes.size(), 1u);
    // The hostname is the fixture's "testhost", and the code request carries no Authorization
    // header.
    EXPECT_EQ(codes[0].body, R"({"hostname":"testhost"})");
    EXPECT_FALSE(codes[0].hasHeader("Authorization"));
    EXPECT_EQ(service.requestsTo("/content/v1/device/token").size(), 2u);
    auto creds = credentials();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_EQ(creds[addr].email, "dev@example.com");
    // The kept token must appear in neither stdout nor stderr.
    EXPECT_EQ(r.out.find(creds[addr].token), std::string::npos);
    EXPECT_EQ(r.err.find(creds[addr].token), std::string::npos);

    // Signing in again revokes the kept token with itself and keeps exactly one credential.
    std::string old = creds[addr].token, oldID = creds[addr].tokenId;
    toolRun again = run({"login", "--no-browser", "--json"});
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.out, "{\"address\":\"" + addr +
                             "\",\"operator\":{\"id\":\"op_1\",\"email\":\"dev@example.com\",\"name\":\"Dev Operator\"}}\n");
    // Exactly one DELETE for the old token id, authorized with the old token itself.
    auto revokes = service.requestsTo("/content/v1/tokens/" + oldID, "DELETE");
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].header("Authorization"), "Bearer " + old);
    creds = credentials();
    ASSERT_EQ(creds.size(), 1u);
    EXPECT_NE(creds[addr].token, old);
}

// Each case scripts one answer at path, runs login, and counts token polls. An expiresIn of 0
// gives exit 4 with zero polls. A 403 poll gives exit 3 with the service's message after one poll.
// A non-JSON poll answer gives exit 1, and its message is not checked.
TEST_F(serviceTest, loginFailures) {
    struct {
        std::string name, path;
        testing::scriptedAnswer answer;
        int exit;
        std::string message;
        std::size_t polls;
    } cases[] = {
        {"expired code", "/content/v1/device/codes",
         {200, R"({"deviceCode":"d","verificationUrl":"http://x/","expiresIn":0,"interval":5})", "application/json", {}}, 4,
         "the sign-in code expired, run ostrel login again", 0},
        {"poll refused", "/content/v1/device/token",
         {403, R"({"error":{"code":"access_denied","message":"the sign-in was denied"}})", "application/json", {}}, 3,
         "the sign-in was denied", 1},
        {"poll answer not JSON", "/content/v1/device/token", {200, "pending", "text/plain", {}}, 1, "", 1},
    };
    for (auto& c : cases) {
        // Requests are cleared per case so the poll count belongs to that run alone.
        service.clearRequests();
        service.answerNext(c.path, c.answer);
        toolRun r = run({"login", "--no-browser", "--json"});
        EXPECT_EQ(r.exit, c.exit) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(r.json().find("error")->find("message")->text(), c.message) << c.name;
        }
        EXPECT_EQ(service.requestsTo("/content/v1/device/token").size(), c.polls) << c.name;
        // No failing login may leave a credential behind.
        EXPECT_TRUE(credentials().empty()) << c.name;
    }
}

// A token with a line break could add headers to a request: from wherever it comes, it is refused before any
// request is made and never kept.
TEST_F(serviceTest, tokensWithControlCharactersAreRefusedAndNeverKept) {
    // A token from OSTREL_TOKEN with CR LF is refused with exit 1 before the service sees any
    // request.
    vars["OSTREL_TOKEN"] = "tok\r\nX-Injected: 1";
    toolRun r = run({"whoami"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "ostrel: OSTREL_TOKEN: the token holds a control character, which no token has; it is not used\n");
    EXPECT_TRUE(service.requests().empty());
    vars.clear();

    std::istringstream in;
    std::ostringstream out, err;
    environment env = makeEnv(in, out, err);
    config::credentials creds;
    // writeCredentials itself throws on a DEL character, and the file stays empty.
    creds[service.address()] = {"dev@example.com", "tok_1", "tok\x7f"};
    EXPECT_THROW(config::writeCredentials(env, creds), error);
    EXPECT_TRUE(credentials().empty());
    fs::create_directories(root / "config" / "ostrel");
    // A token with a newline written straight into the file is refused on use. The message names
    // the file path and suggests login.
    std::ofstream(root / "config" / "ostrel" / "credentials.json")
        << R"({")" << service.address() << R"(": {"email": "e", "tokenId": "t", "token": "a\nb"}})";
    r = run({"whoami"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "ostrel: " + (root / "config" / "ostrel" / "credentials.json").string() + ": the credential of " +
                         service.address() +
                         ": the token holds a control character, which no token has; it is not used; ostrel login "
                         "replaces it\n");
    EXPECT_TRUE(service.requests().empty());

    // Signing out forgets such a token without sending it; signing in replaces it.
    r = run({"logout"});
    // logout erases the bad token with no request, since checkToken fails.
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(credentials().empty());
    std::ofstream(root / "config" / "ostrel" / "credentials.json")
        << R"({")" << service.address() << R"(": {"email": "e", "tokenId": "t", "token": "a\nb"}})";
    r = run({"login", "--no-browser"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(credentials().at(service.address()).token, "a\nb");
    // While the bad token is still on disk, no login request may carry an Authorization header.
    for (const auto& request : service.requests())
        EXPECT_FALSE(request.hasHeader("Authorization")) << request.target;
    service.clearRequests();
    fs::remove(root / "config" / "ostrel" / "credentials.json");

    // A secret with CR LF from the service fails the login, and the credentials file is never
    // created.
    service.answerNext("/content/v1/device/token",
                       {200, R"({"token": {"id": "tok_2"}, "secret": "s\r\nX-Injected: 1", "operator": {"email": "e"}})",
                        "application/json", {}});
    r = run({"login", "--no-browser"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.substr(r.err.find("ostrel: ")),
              "ostrel: device token: the token holds a control character, which no token has; it is not used\n");
    EXPECT_FALSE(fs::exists(root / "config" / "ostrel" / "credentials.json"));
}

TEST_F(serviceTest, logoutForgetsOnlyAfterAnAcceptedRevocation) {
    struct {
        int status;
        int exit;
        bool forgotten;
    } cases[] = {{204, 0, true}, {404, 0, true}, {401, 0, true}, {500, 1, false}, {409, 5, false}};
    for (const auto& c : cases) {
        signIn();
        service.answerNext(std::string("/content/v1/tokens/") + testing::testService::seededTokenID,
                           {c.status, c.status == 204 ? "" : R"({"error":{"code":"x","message":"m"}})", "application/json", {}});
        toolRun r = run({"logout"});
        EXPECT_EQ(r.exit, c.exit) << c.status;
        EXPECT_EQ(credentials().empty(), c.forgotten) << c.status;
        if (c.exit == 0) {
            EXPECT_EQ(r.out, "signed out of " + service.address() + "\n");
        }
    }
    // Nothing kept: exit 3, even with a token from the environment.
    vars["OSTREL_TOKEN"] = "env-token";
    // After the first logout the file holds nothing, so the second logout exits 3 with the
    // not_signed_in JSON despite OSTREL_TOKEN.
    signIn();
    ASSERT_EQ(run({"logout"}).exit, 0);
    toolRun r = run({"logout", "--json"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.out, "{\"error\":{\"code\":\"not_signed_in\",\"message\":\"not signed in to " + service.address() + "\"}}\n");
}

TEST_F(serviceTest, whoamiAndProjectList) {
    toolRun r = run({"whoami"});
    // Exit 3 before signing in.
    EXPECT_EQ(r.exit, 3);
    signIn();
    r = run({"whoami"});
    EXPECT_EQ(r.out, "signed in to " + service.address() + " as dev@example.com\n");
    service.addProject("Space Game");
    r = run({"project", "list"});
    // Columns are padded to the widest cell plus two spaces. "Space Game" is 10 characters, so
    // NAME is padded to 12; "owner" is 5, so ROLE is padded to 7.
    EXPECT_EQ(r.out,
              "NAME        ROLE   ID\n"
              "Space Game  owner  prj_1\n"
              "Demo        owner  prj_demo\n");
    service.answerNext("/content/v1/projects", {200, "[]", "application/json", {}});
    // With "[]" only the header prints, its columns padded to the header widths plus two.
    EXPECT_EQ(run({"project", "list"}).out, "NAME  ROLE  ID\n");
    service.answerNext("/content/v1/projects", {200, "null", "application/json", {}});
    // "null" reads as no projects, so the JSON holds an empty array.
    EXPECT_EQ(run({"project", "list", "--json"}).out, "{\"projects\":[]}\n");
}

TEST_F(serviceTest, projectUseWritesTheProjectFileOnlyForOneMatch) {
    signIn();
    // Two projects share one name, to test the ambiguous-match error.
    std::string a = service.addProject("Twin"), b = service.addProject("Twin");
    struct {
        std::vector<std::string> args;
        int exit;
        std::string message;
    } cases[] = {
        {{"project", "use", "Twin"}, 2, "2 projects are named \"Twin\", use one by its id: " + a + ", " + b},
        {{"project", "use", "Nope"}, 4, "no project named \"Nope\", ostrel project list shows them"},
    };
    for (const auto& c : cases) {
        // An ambiguous name exits 2 listing both ids; an unknown name exits 4. Neither writes
        // ostrel.json.
        toolRun r = run(c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ostrel: " + c.message);
        EXPECT_FALSE(fs::exists(work / "ostrel.json"));
    }
    // Inside a git work tree the file goes to its root.
    fs::create_directories(root / "work" / ".git");
    fs::create_directories(work / "sub");
    work = work / "sub";
    toolRun r = run({"project", "use", a, "--environment", "prod"});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::string path = (root / "work" / "ostrel.json").string();
    EXPECT_EQ(r.out, "using Twin (" + a + ") in prod, written to " + path + "\n");
    // The file is two-space indented JSON holding address, project and environment.
    EXPECT_EQ(readFile(path), "{\n  \"address\": \"" + service.address() + "\",\n  \"project\": \"" + a +
                                  "\",\n  \"environment\": \"prod\"\n}\n");
    // With no --environment flag the environment is still prod, taken from the file just written.
    r = run({"project", "use", "Demo", "--json"});
    EXPECT_EQ(r.out, "{\"path\":\"" + path + "\",\"address\":\"" + service.address() +
                         "\",\"project\":\"prj_demo\",\"name\":\"Demo\",\"environment\":\"prod\"}\n");
}

// ostrel.json may be a link to a file kept elsewhere: the file it points to is rewritten with its own
// permissions, and the link stays.
TEST_F(serviceTest, projectUseWritesThroughALinkedProjectFile) {
    signIn();
    fs::create_directories(root / "shared");
    std::ofstream(root / "shared" / "ostrel.json") << "{\"address\": \"" << service.address() << "\"}\n";
    fs::permissions(root / "shared" / "ostrel.json", fs::perms(0600));
    // ostrel.json is a relative symlink into root/shared, whose file has mode 0600.
    fs::create_symlink("../shared/ostrel.json", work / "ostrel.json");
    toolRun r = run({"project", "use", "Demo"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(work / "ostrel.json"));
    // The target is rewritten with the default environment, staging.
    EXPECT_EQ(readFile(root / "shared" / "ostrel.json"), "{\n  \"address\": \"" + service.address() +
                                                             "\",\n  \"project\": \"prj_demo\",\n  \"environment\": \"staging\"\n}\n");
    EXPECT_EQ(fs::status(root / "shared" / "ostrel.json").permissions(), fs::perms(0600));
    // project show reads the rewritten file through the link.
    EXPECT_EQ(run({"project", "show", "--json"}).exit, 0);
}

TEST(browser, commandPerPlatformAndOnlyWebAddresses) {
    EXPECT_EQ(browserCommand("windows", "https://x/y"),
              (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", "https://x/y"}));
    EXPECT_EQ(browserCommand("darwin", "https://x/y"), (std::vector<std::string>{"open", "https://x/y"}));
    EXPECT_EQ(browserCommand("linux", "https://x/y"), (std::vector<std::string>{"xdg-open", "https://x/y"}));
    environment env;
    env.platform = "linux";
    for (const char* url : {"file:///etc/passwd", "-x", "/usr/bin/xterm", "javascript:alert(1)"})
        EXPECT_THROW(openBrowser(url, env), error) << url;
}

}  // namespace
}  // namespace ostrel::service
