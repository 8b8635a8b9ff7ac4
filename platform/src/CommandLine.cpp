/*
 * Parses a program's arguments and answers help, version and bad options itself. The caller gets
 * an exit code when the run is over, or nothing when it should go on and read its options from the
 * parser.
 */
#include "platform/CommandLine.h"

#include "platform/BuildSettings.h"

#include <cstdio>

namespace skyhop {

int usageError(const QString& name, const QString& message)
{
  std::fprintf(stderr, "%s: %s\nUsage: %s [options]; see '%s --help'.\n", qPrintable(name), qPrintable(message),
               qPrintable(name), qPrintable(name));
  return 2;
}

std::optional<int> parseCommandLine(QCommandLineParser& parser, int argc, char** argv, const QString& name)
{
  // Our own help option: Qt's adds --help-all, which lists Qt's GUI options for every program.
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit."));
  const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version and exit."));
  parser.addOption(help);
  parser.addOption(version);
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);
  // parse() reports an error to us, where process() would end the program itself.
  if (!parser.parse(arguments))
    return usageError(name, parser.errorText());
  if (parser.isSet(help)) {
    QString text = parser.helpText();
    // Qt puts this placeholder in the text when no application object exists yet.
    text.replace(QStringLiteral("<executable_name>"), name);
    std::fputs(qPrintable(text), stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", qPrintable(name), qPrintable(BuildSettings::instance().shortVersion()));
    return 0;
  }
  return std::nullopt;
}

} // namespace skyhop
