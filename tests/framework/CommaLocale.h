// Switches the process to a locale whose decimal point is a comma, as hosts
// do that follow a user's European language settings (setlocale), and back
// when it goes. Such a locale is often not installed, so it is built with
// localedef (numbers only) into a temporary directory. available() is false
// when that cannot be done.
#pragma once

#include <unistd.h>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_fw {

class CommaLocale {
public:
    CommaLocale()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qlume-comma-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        directory = pattern;
        std::ofstream(directory / "source") << "LC_NUMERIC\n"
                                               "decimal_point \"<U002C>\"\n"
                                               "thousands_sep \"\"\n"
                                               "grouping -1\n"
                                               "END LC_NUMERIC\n";
        // -c: the other categories are left undefined on purpose.
        const std::string command = "localedef -c -i '" + (directory / "source").string() + "' -f UTF-8 '" +
                                    (directory / "comma").string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1)
            return;
        const char* previousPath = std::getenv("LOCPATH");
        const std::string savedPath = previousPath != nullptr ? previousPath : "";
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        previous = current != nullptr ? current : "C";
        setenv("LOCPATH", directory.c_str(), 1);
        switched = std::setlocale(LC_NUMERIC, "comma") != nullptr;
        if (previousPath != nullptr)
            setenv("LOCPATH", savedPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
    }

    ~CommaLocale()
    {
        if (switched)
            std::setlocale(LC_NUMERIC, previous.c_str());
        std::error_code ignored;
        if (!directory.empty())
            std::filesystem::remove_all(directory, ignored);
    }

    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool available() const { return switched; }

private:
    std::filesystem::path directory;
    std::string previous;
    bool switched = false;
};

}  // namespace testing_fw
