// A real host's plug-in scanner indexes the library: Debian's Ardour ships
// one that loads a VST 2 library, queries it and writes an index file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The scanner is an x86_64 program, and a sanitizer build of the library
// needs its runtime loaded before anything else, which the scanner does not
// do: the test exists in plain x86_64 builds only.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QLUME_SCANNER_USABLE 1
#endif

#ifdef QLUME_SCANNER_USABLE
namespace {

namespace fs = std::filesystem;

const char* const kScanner = "/usr/lib/ardour7/ardour-vst-scanner";
const char* const kScannerLibraries = "/usr/lib/ardour7";

// The value of attribute name="..." in an XML text, or empty.
std::string attribute(const std::string& xml, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    const size_t at = xml.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    return xml.substr(start, xml.find('"', start) - start);
}

}  // namespace

TEST(ArdourScanner, IndexesAnInstrumentWithMidiInput)
{
    if (!fs::exists(kScanner))
        FAIL() << kScanner << " is not installed (Debian package ardour)";
    char pattern[] = "/tmp/qlume-scan-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "home");
    fs::create_directories(root / "cache");
    const std::string command = "env HOME='" + (root / "home").string() + "' XDG_CACHE_HOME='" +
                                (root / "cache").string() + "' LD_LIBRARY_PATH=" + kScannerLibraries + " " + kScanner +
                                " '" + QLUME_PLUGIN_PATH + "' > '" + (root / "log").string() + "' 2>&1";
    const int status = std::system(command.c_str());

    std::string index;
    for (const auto& entry : fs::recursive_directory_iterator(root / "cache"))
        if (entry.path().extension() == ".v2i") {
            std::ifstream file(entry.path());
            std::stringstream text;
            text << file.rdbuf();
            index = text.str();
        }
    std::ifstream logFile(root / "log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    fs::remove_all(root);

    ASSERT_EQ(status, 0) << log;
    ASSERT_FALSE(index.empty()) << "no index written; scanner said:\n" << log;
    const size_t info = index.find("<VST2Info ");
    ASSERT_NE(info, std::string::npos) << index;
    const std::string record = index.substr(info);
    EXPECT_EQ(attribute(record, "name"), "Q-LUME");
    EXPECT_EQ(attribute(record, "creator"), "Veltrik");
    EXPECT_EQ(attribute(record, "id"), "1363947824");  // 'QL10'
    EXPECT_EQ(attribute(record, "category"), "Instrument");
    EXPECT_EQ(attribute(record, "is_instrument"), "1");
    EXPECT_EQ(attribute(record, "n_inputs"), "0");
    EXPECT_EQ(attribute(record, "n_outputs"), "2");
    EXPECT_EQ(attribute(record, "n_midi_inputs"), "1");
    EXPECT_EQ(attribute(record, "has_editor"), "0");
}
#endif
