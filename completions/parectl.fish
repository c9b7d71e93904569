# fish completion for parectl
set -l languages ar bg ca cs da de el en en-AU en-CA en-GB en-IN es es-419 et fa fi fr fr-CA he hi hr hu \
    id is it ja kk ko lt lv ms nb nl pl pt pt-BR pt-PT ro ru sk sl sr sv th tr uk vi zh zh-Hans zh-Hant zh-HK
set -l language_names "Arabic" "Australian English" "Brazilian Portuguese" "British English" "Bulgarian" "Canadian English" \
    "Canadian French" "Catalan" "Chinese" "Croatian" "Czech" "Danish" "Dutch" "English" "Estonian" \
    "European Portuguese" "Finnish" "French" "German" "Greek" "Hebrew" "Hindi" "Hong Kong Chinese" "Hungarian" \
    "Icelandic" "Indian English" "Indonesian" "Italian" "Japanese" "Kazakh" "Korean" "Latin American Spanish" \
    "Latvian" "Lithuanian" "Malay" "Norwegian Bokmal" "Persian" "Polish" "Portuguese" "Romanian" "Russian" \
    "Serbian" "Simplified Chinese" "Slovak" "Slovenian" "Spanish" "Swedish" "Thai" "Traditional Chinese" \
    "Turkish" "Ukrainian" "Vietnamese"

# The languages for the last item of a comma list, the items before it kept; one a line, so that an
# English name with a space stays one candidate (fish escapes the space).
set -g __parectl_language_list $languages $language_names
function __parectl_languages
    set -l before (string match -r '^.*,' -- (commandline -ct))
    for language in $__parectl_language_list
        printf '%s%s\n' "$before" $language
    end
end
set -l architectures i386 x86_64 x86_64h arm64 arm64e arm64_32 ppc ppc64 armv6 armv7 armv7s armv7k

complete -c parectl -s h -l help -d 'Show the options and examples'
complete -c parectl -l version -d 'Show the version'
complete -c parectl -s l -l remove-language -x -a "(__parectl_languages)" -d 'Remove these languages'
complete -c parectl -s k -l keep-language -x -a "(__parectl_languages)" -d 'Remove every language except these'
complete -c parectl -s a -l remove-arch -x -a "$architectures" -d 'Remove this architecture from universal files'
complete -c parectl -s s -l strip -d 'Strip symbols from unsigned executables'
complete -c parectl -s t -l trash -d 'Move removed items to the trash'
complete -c parectl -s x -l exclude -r -F -d 'Leave this path alone'
complete -c parectl -l skip-bundle -x -d 'Leave bundles with this identifier alone'
complete -c parectl -s f -l file -r -F -d 'Also remove this item'
complete -c parectl -l include-signed -d 'Also remove localizations from signed bundles'
complete -c parectl -s n -l dry-run -d 'Show what would be freed; change nothing'
complete -c parectl -s y -l yes -d 'Do not ask'
complete -c parectl -l json -d 'Print the plan and the result as JSON'
complete -c parectl -l list -d 'Print every planned item'
complete -c parectl -s 0 -l null -d 'With --list, end items with NUL'
complete -c parectl -l progress -x -a 'auto always never' -d 'Show a progress line'
complete -c parectl -l color -x -a 'auto always never' -d 'Colour the output'
complete -c parectl -l pare -r -F -d 'The helper to run'
complete -c parectl -l allow-root-folder -d 'Allow /, the home folder or a system folder'
complete -c parectl -l allow-unrunnable -d 'Allow thinning a file down to code no current Mac runs'
complete -c parectl -l cross-volumes -d 'Also enter volumes mounted inside folders and items'
complete -c parectl -l json-lines -d 'Print one JSON event a line as the run goes'
complete -c parectl -l jobs -x -a '1 2 4 8 16' -d 'Delete with this many folders in flight'
complete -c parectl -s q -l quiet -d 'Say only errors and the one-line result'
complete -c parectl -s v -l verbose -d 'Name every item a summary would count'
complete -c parectl -l bytes -d 'Sizes in bytes'
complete -c parectl -l si -d 'Sizes in 1000s (the default)'
complete -c parectl -l iec -d 'Sizes in 1024s, as du -h'
complete -c parectl -l by-language -d 'Add folders and bytes per language to the plan'
complete -c parectl -l include-bundle -x -d 'Thin and clean this bundle though it checks its own code'
complete -c parectl -l no-config -d 'Ignore the configuration file'

# parectl history and parectl restore.
complete -c parectl -n __fish_use_subcommand -a history -d 'List the runs recorded'
complete -c parectl -n __fish_use_subcommand -a restore -d 'Put back what a run moved to the trash'
complete -c parectl -n '__fish_seen_subcommand_from history' -l json -d 'Print the runs as JSON'
complete -c parectl -n '__fish_seen_subcommand_from restore' -l parents -d 'Make the folders that held an item again'
