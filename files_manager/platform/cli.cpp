#include "platform/cli.hpp"

namespace fileherd::platform::cli {

std::optional<std::string> parse(CLI::App& app, std::vector<std::string>& args) {
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return app.help();
  } catch (const CLI::CallForAllHelp&) {
    return app.help("", CLI::AppFormatMode::All);
  } catch (const CLI::CallForVersion& e) {
    return e.what();
  } catch (const CLI::ParseError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace fileherd::platform::cli
