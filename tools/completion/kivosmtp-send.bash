# bash completion for kivosmtp-send
_kivosmtp_send_accounts()
{
    local file=${XDG_CONFIG_HOME:-$HOME/.config}/kivosmtp/config
    [[ -r $file ]] || file=${KIVOSMTP_SYSTEM_CONFIG:-/etc/kivosmtp.conf}
    [[ -r $file ]] || return
    awk '$1 == "account" { print $2 }' "$file" 2>/dev/null
}

_kivosmtp_send()
{
    local cur prev
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --tls)
            COMPREPLY=($(compgen -W 'starttls implicit none' -- "$cur"))
            return ;;
        --tls-min)
            COMPREPLY=($(compgen -W '1.2 1.3' -- "$cur"))
            return ;;
        -a|--auth)
            COMPREPLY=($(compgen -W 'none login plain xoauth2 gmail graph' -- "$cur"))
            return ;;
        --dsn-ret)
            COMPREPLY=($(compgen -W 'full hdrs' -- "$cur"))
            return ;;
        --dsn-notify)
            COMPREPLY=($(compgen -W 'never success failure delay success,failure failure,delay' -- "$cur"))
            return ;;
        --account)
            COMPREPLY=($(compgen -W "$(_kivosmtp_send_accounts)" -- "$cur"))
            return ;;
        --ca-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --ca-file|--password-file|--token-file|--body-file|--attach|--html)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -s|--server|-p|--port|-u|--user|-f|--from|-t|--to|-c|--cc|-b|--bcc|-S|--subject|--body|\
        --body-type|--attach-type|--attach-name|--pin-sha256|--helo|--timeout|--password-env|--token-env|\
        --header|--reply-to)
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--server --port --tls --ca-file --ca-dir --pin-sha256 --tls-min
            --helo --timeout --auth --user --password-file --password-env --token-file --token-env
            --from --to --cc --bcc --subject --body --body-file --body-type --attach --attach-type
            --attach-name --html --header --reply-to --allow-rcpt-failures --dsn-notify --dsn-ret --account
            --print --verbose --help --version' -- "$cur"))
    fi
}
complete -F _kivosmtp_send kivosmtp-send
