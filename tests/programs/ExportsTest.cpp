// The daemon's export table: the dynamic symbols of the built executable are
// exactly the functions of the shared export header, each at VERS_1.0, and
// the stand-in host resolves every one of them at that version when the
// daemon starts it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "DaemonFixture.h"
#include "Engine/Linux/TestCommand.h"

namespace {

using namespace daemon_test;

// The function names declared by the export header.
std::set<std::string> DeclaredExports()
{
    std::string header = ReadText(TAVO_SOURCE_DIR "/Engine/API/Exports/TavoApi.h");
    std::set<std::string> names;
    std::regex declaration(R"(\n(?:int|int64_t|void|void\*) \*?([A-Za-z_][A-Za-z0-9_]*)\()");
    for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it)
        names.insert((*it)[1].str());
    return names;
}

TEST(ExportsTest, TheDaemonExportsExactlyTheHeaderFunctionsAtVers10)
{
    std::set<std::string> declared = DeclaredExports();
    ASSERT_EQ(55u, declared.size());
    std::istringstream symbols(TestCommandOutput(std::string("nm -D --defined-only '") + kExecutable + "'"));
    std::set<std::string> versioned;
    std::string line;
    while (std::getline(symbols, line)) {
        size_t at = line.find("@@VERS_1.0");
        if (at == std::string::npos) {
            // Nothing else of the program is a function of its interface.
            EXPECT_EQ(std::string::npos, line.find(" T ")) << line;
            continue;
        }
        size_t space = line.rfind(' ', at);
        ASSERT_NE(std::string::npos, space) << line;
        versioned.insert(line.substr(space + 1, at - space - 1));
        EXPECT_NE(std::string::npos, line.find(" T ")) << line;
    }
    EXPECT_EQ(declared, versioned);
}

class ExportsDaemonTest : public CDaemonFixture {
protected:
    ExportsDaemonTest() : CDaemonFixture("tavo_exports") {}
};

TEST_F(ExportsDaemonTest, TheHostResolvesEveryExportAtVers10WhenItStarts)
{
    std::string hostLog = m_dir + "/host.log";
    setenv("TAVO_HOST_LOG", hostLog.c_str(), 1);
    WriteConfig();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    EXPECT_TRUE(FileHas("host.log", "exports at VERS_1.0: 55 of 55")) << ReadText(hostLog);
    std::string log = ReadText(hostLog);
    EXPECT_LT(log.find("onInit"), log.find("exports at VERS_1.0")) << log;
    StopDaemon();
}

}  // namespace
