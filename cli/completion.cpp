/*
 * Turns the subcommands and options of a CLI11 app into the text of a bash completion script.
 * BashCompletion collects the visible commands and the top-level options, writes the shell helper
 * functions and the start of the main one, and has WriteCommandCase add a case branch for each
 * command. Within a branch, ValueCompletion picks the shell words for an option's value from its
 * type name. Command and option names are thus fixed when the script is made, while API, version
 * and method values are looked up by running the program during completion. The C++ fragments rely
 * on the shell names cur, prev, _qarn_webapi_table and _qarn_webapi_value, which the text in
 * BashCompletion defines, so both must change together.
 */
#include "cli/completion.h"

#include <sstream>

namespace {

// Every name of an option as typed: "--name" and "-n".
std::vector<std::string> OptionWords(const CLI::Option *option)
{
    std::vector<std::string> words;
    for (const std::string &name : option->get_lnames()) {
        words.push_back("--" + name);
    }
    for (const std::string &name : option->get_snames()) {
        words.push_back("-" + name);
    }
    return words;
}

std::string Joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// The shell words that complete the value of an option of this type name.
std::string ValueCompletion(const std::string &typeName)
{
    // The returned words end up inside COMPREPLY=($(...)), so they must be a command that prints
    // one candidate per line.
    if (typeName == "FILE") {
        return "compgen -f -- \"$cur\"";
    }
    if (typeName == "DIR") {
        return "compgen -d -- \"$cur\"";
    }
    if (typeName == "API") {
        return "compgen -W \"$(_qarn_webapi_table 1)\" -- \"$cur\"";
    }
    if (typeName == "VERSION") {
        // The versions are narrowed to the API already typed. If --api has no value yet, the
        // helper gets an empty string and lists the versions of all rows.
        return "compgen -W \"$(_qarn_webapi_table 2 \"$(_qarn_webapi_value --api)\")\" -- \"$cur\"";
    }
    if (typeName == "METHOD") {
        return "compgen -W \"$(_qarn_webapi_table 3 \"$(_qarn_webapi_value --api)\" "
               "\"$(_qarn_webapi_value --version)\")\" -- \"$cur\"";
    }
    // Searched for within the name, as this type also accepts inline JSON. The "@" is cut off for
    // the file search and put back by -P: "@pa" looks for files starting with "pa" and offers
    // "@params.json". Without a leading "@" the test fails and nothing is offered.
    if (typeName.find("@FILE") != std::string::npos) {
        return "[[ $cur == @* ]] && compgen -P @ -f -- \"${cur#@}\"";
    }
    return "";
}

// Writes one command's branch. Its inner case on $prev handles the word after an option that takes
// a value and returns; in other cases control falls through to the last line, which offers the
// command's option names. A flag gets no inner branch, so the names are offered right after it.
void WriteCommandCase(std::ostream &out, const CLI::App &command)
{
    std::vector<std::string> all;
    std::ostringstream values;
    for (const CLI::Option *option : command.get_options()) {
        std::vector<std::string> words = OptionWords(option);
        // A positional argument (unban's ADDRESS) has no name to complete.
        if (words.empty()) {
            continue;
        }
        all.insert(all.end(), words.begin(), words.end());
        if (option->get_expected_max() == 0) {  // a flag: no value
            continue;
        }
        std::string completion = ValueCompletion(option->get_type_name());
        // The long and short names share one branch, with a pattern such as --name|-n.
        std::string pattern;
        for (const std::string &word : words) {
            pattern += (pattern.empty() ? "" : "|") + word;
        }
        values << "            " << pattern << ")\n";
        if (completion.empty()) {
            // Returning with COMPREPLY still empty offers nothing, where falling through would
            // suggest option names in place of the value.
            values << "                return ;;\n";
        } else {
            values << "                COMPREPLY=($(" << completion << "))\n"
                   << "                return ;;\n";
        }
    }
    // The value branches were gathered in a separate stream because they belong before the line
    // with the option names, which is complete only after the loop.
    out << "    " << command.get_name() << ")\n"
        << "        case $prev in\n"
        << values.str()
        << "        esac\n"
        << "        COMPREPLY=($(compgen -W \"" << Joined(all) << "\" -- \"$cur\")) ;;\n";
}

// The commands offered for the first word. "sessions" is left out so that
// "se" still completes to "serve" alone, as it always did; once typed, its
// options complete as every command's do.
std::vector<std::string> FirstWords(const std::vector<std::string> &names)
{
    std::vector<std::string> words;
    for (const std::string &name : names) {
        if (name != "sessions") {
            words.push_back(name);
        }
    }
    return words;
}

}  // namespace

std::string BashCompletion(const CLI::App &app)
{
    // An empty group is how CLI11 hides a subcommand from the help, so hidden commands are left
    // out of the completion as well.
    std::vector<const CLI::App *> commands =
        app.get_subcommands([](const CLI::App *command) { return !command->get_group().empty(); });
    std::vector<std::string> names;
    for (const CLI::App *command : commands) {
        names.push_back(command->get_name());
    }
    std::vector<std::string> topOptions;
    for (const CLI::Option *option : app.get_options()) {
        std::vector<std::string> words = OptionWords(option);
        topOptions.insert(topOptions.end(), words.begin(), words.end());
    }

    std::ostringstream out;
    // The table helper runs the program by the name typed, so it also works for a copy outside
    // PATH, and drops its error output. Because bash splits at "=", the value helper skips a "="
    // word, and the main function sets cur and prev as if "--api=X" had been typed with a space.
    out << "# bash completion for qarn-webapi; made by \"qarn-webapi completion\"\n"
           "\n"
           "# Column $1 of the API table, of the rows of API $2 and version $3 when\n"
           "# given: the program as typed answers `list`.\n"
           "_qarn_webapi_table()\n"
           "{\n"
           "    \"${COMP_WORDS[0]}\" list 2>/dev/null |\n"
           "        awk -F '\\t' -v column=\"$1\" -v api=\"${2-}\" -v version=\"${3-}\" \\\n"
           "            '(api == \"\" || $1 == api) && (version == \"\" || $2 == version) "
           "{ print $column }' |\n"
           "        sort -u\n"
           "}\n"
           "\n"
           "# The value given so far to option $1 on the command line.\n"
           "_qarn_webapi_value()\n"
           "{\n"
           "    local i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        if [[ ${COMP_WORDS[i]} == \"$1\" ]]; then\n"
           "            local next=${COMP_WORDS[i + 1]}\n"
           "            [[ $next == = ]] && next=${COMP_WORDS[i + 2]}\n"
           "            printf '%s' \"$next\"\n"
           "            return\n"
           "        fi\n"
           "    done\n"
           "}\n"
           "\n"
           "_qarn_webapi()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
           "    # \"--option=value\" comes as three words: --option, = and value.\n"
           "    if [[ $cur == = ]]; then\n"
           "        cur=\"\"\n"
           "    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then\n"
           "        prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
           "    fi\n"
           "    local command=\"\" i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "        "
        << [&] {
               // Builds the pattern that recognizes a typed command, for example
               // activity|changes|sessions. It uses the full list of names, not FirstWords, so a
               // command left out of the suggestions still gets its options completed.
               std::string pattern;
               for (const std::string &name : names) {
                   pattern += (pattern.empty() ? "" : "|") + name;
               }
               return pattern;
           }()
        << ")\n"
           "            command=${COMP_WORDS[i]}\n"
           "            break ;;\n"
           "        esac\n"
           "    done\n"
           "    COMPREPLY=()\n"
           "    case $command in\n"
           "    \"\")\n"
           "        COMPREPLY=($(compgen -W \""
        << Joined(FirstWords(names)) << (topOptions.empty() ? "" : " ") << Joined(topOptions)
        << "\" -- \"$cur\")) ;;\n";
    // Goes over the same list the pattern was made from, so each word the script accepts as a
    // command has a branch.
    for (const CLI::App *command : commands) {
        WriteCommandCase(out, *command);
    }
    // The filenames option lets readline treat matches as file names, adding a slash after folders
    // and quoting special characters.
    out << "    esac\n"
           "}\n"
           "complete -o filenames -F _qarn_webapi qarn-webapi\n";
    return out.str();
}
