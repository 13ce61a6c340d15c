# Bash completion for plexor-host, plexor-log and tarvik-app.
#
# Installed under each program's name in share/bash-completion/completions/,
# where bash-completion reads it the first time one of them is completed;
# sourcing it completes all three. It needs bash alone (no helper of the
# bash-completion package).
#
# Options are those the program's own --help lists, so the list follows the
# program; values are completed where they are a fixed set, files where a
# file is asked for, and for tarvik-app's commands (-c) the application ids
# on the running session bus, asked for with dbus-send under a short timeout
# (nothing when there is no bus).

# The long options that "$1 --help" lists.
_plexor_long_options() {
    "$1" --help 2>/dev/null | grep -oE -- '--[a-z][a-z-]+' | sort -u
}

# Sets cur and prev, reading "--name=value" as "--name" and "value" (bash
# splits the words at "=").
_plexor_words() {
    cur=$2
    prev=$3
    if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
}

# COMPREPLY := the words of $1 that start with $2.
_plexor_reply_words() {
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}

# COMPREPLY := folders, and files matching the glob $2 ("" any file), that
# start with $1; bash quotes them as file names.
_plexor_reply_files() {
    compopt -o filenames 2>/dev/null
    if [[ -z $2 ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$1")
    else
        mapfile -t COMPREPLY < <(compgen -d -- "$1"; compgen -f -X "!$2" -- "$1")
    fi
}

_plexor_log() {
    local cur prev
    _plexor_words "$@"
    case $prev in
        -D | --directory)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        -p | --priority)
            _plexor_reply_words 'trace debug info warn error fatal emerg alert crit err warning notice' "$cur"
            return
            ;;
        -o | --output)
            _plexor_reply_words 'short short-iso short-precise cat json json-pretty raw' "$cur"
            return
            ;;
        -S | --since | -U | --until)
            _plexor_reply_words 'now today yesterday tomorrow' "$cur"
            return
            ;;
        -n | --lines)
            _plexor_reply_words 'all' "$cur"
            return
            ;;
        -g | --grep | --pid | --tid | --component | --session)
            COMPREPLY=()
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        _plexor_reply_words "$(_plexor_long_options "$1")" "$cur"
        return
    fi
    _plexor_reply_files "$cur" ""
}

_plexor_host() {
    local cur prev
    _plexor_words "$@"
    if [[ $COMP_CWORD -ge 2 && ${COMP_WORDS[COMP_CWORD - 2]} == --chart-from-trace ]]; then
        _plexor_reply_files "$cur" '*.svg'
        return
    fi
    case $prev in
        --plugin)
            _plexor_reply_files "$cur" '*.so'
            return
            ;;
        --format)
            _plexor_reply_words 'text json' "$cur"
            return
            ;;
        --chart)
            _plexor_reply_files "$cur" '*.svg'
            return
            ;;
        --chart-from-trace)
            _plexor_reply_files "$cur" '*.json'
            return
            ;;
        --chart-from-pcap)
            _plexor_reply_files "$cur" '*.pcap'
            return
            ;;
        --timeout | --keep-records)
            COMPREPLY=()
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        _plexor_reply_words "- $(_plexor_long_options "$1")" "$cur"
        return
    fi
    _plexor_reply_files "$cur" '*.session'
}

# The application ids on the session bus: the owners of
# org.plexor.tarvik.app.<id>, each element of <id> unescaped (_hh is a byte,
# a lone _ an empty element).
_tarvik_app_ids() {
    local bus=--session
    if [[ -z ${DBUS_SESSION_BUS_ADDRESS-} ]]; then
        # No address given: the user's bus if it is there, and never a bus
        # started for the occasion.
        [[ -n ${XDG_RUNTIME_DIR-} && -S $XDG_RUNTIME_DIR/bus ]] || return 0
        bus=--bus=unix:path=$XDG_RUNTIME_DIR/bus
    fi
    local name element elements parts
    while read -r name; do
        parts=()
        IFS=. read -ra elements <<<"$name"
        for element in "${elements[@]}"; do
            [[ $element == _ ]] && element=
            parts+=("$(printf '%b' "${element//_/\\x}")")
        done
        (IFS=.; printf '%s\n' "${parts[*]}")
    done < <(timeout 2 dbus-send "$bus" --print-reply=literal --reply-timeout=1000 \
        --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames 2>/dev/null |
        grep -oE 'org\.plexor\.tarvik\.app\.[A-Za-z0-9_.]+' | sed 's/^org\.plexor\.tarvik\.app\.//' |
        sort -u)
}

_tarvik_app() {
    local cur prev
    _plexor_words "$@"
    case $prev in
        -c)
            # A command: its word, then for those that name applications
            # the ids on the bus. The command is one word of the line, so
            # each candidate is the whole command so far.
            local words
            read -ra words <<<"$cur"
            [[ $cur == *' ' ]] && words+=('')
            if [[ ${#words[@]} -le 1 ]]; then
                _plexor_reply_words 'register unregister send broadcast subscribe unsubscribe wait expect running pid focus quit' "$cur"
                return
            fi
            local command=${words[0]} count=${#words[@]}
            case $command in
                send | running | pid | focus | register | unregister)
                    [[ $count -eq 2 ]] || return 0
                    ;;
                wait) ;;
                *) return 0 ;;
            esac
            local head=${cur% *} id
            COMPREPLY=()
            while read -r id; do
                [[ $id == "${words[count - 1]}"* ]] && COMPREPLY+=("$head $id")
            done < <(_tarvik_app_ids)
            return
            ;;
        --script)
            _plexor_reply_files "$cur" ""
            return
            ;;
        --format)
            _plexor_reply_words 'text json' "$cur"
            return
            ;;
        --app-version | --address | --timeout)
            COMPREPLY=()
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        _plexor_reply_words "-c $(_plexor_long_options "$1")" "$cur"
        return
    fi
    COMPREPLY=()
}

complete -F _plexor_log plexor-log
complete -F _plexor_host plexor-host
complete -F _tarvik_app tarvik-app
