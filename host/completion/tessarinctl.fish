# fish completion of tessarinctl
set -l commands list status port pattern switching controller input-logic input-action host save recall reset restart scpi panel watch exporter firmware

# The words after "tessarinctl" that are neither options nor their values, joined by blanks.
function __tessarinctl_line
    set -l takes -d --device --wait-lock --timeout --off-time --on-time --repeat --http-port --address --token --interval --port --wait
    set -l words
    set -l skip 0
    for w in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
        else if contains -- $w $takes
            set skip 1
        else if not string match -q -- '-*' $w
            set -a words $w
        end
    end
    echo (string join ' ' $words)
end

function __tessarinctl_at -a pattern
    string match -qr -- "^$pattern\$" (__tessarinctl_line)
end

complete -c tessarinctl -f
# the options of tessarinctl itself come before the command; --json also after it
complete -c tessarinctl -n '__tessarinctl_at ""' -s d -l device -x -a '(tessarinctl list 2>/dev/null | awk \'{print $1; print $3}\')' -d 'the device'
complete -c tessarinctl -n '__tessarinctl_at ""' -l all -d 'every device found (watch, exporter, firmware update)'
complete -c tessarinctl -n 'not __tessarinctl_at "(panel|exporter).*"' -l json -d 'print the result as one JSON object'
complete -c tessarinctl -n '__tessarinctl_at ""' -l wait-lock -x -d 'seconds to wait for another process'
complete -c tessarinctl -n '__tessarinctl_at ""' -l timeout -x -d 'seconds to wait for a reply'
complete -c tessarinctl -s h -l help -d 'show the help'
complete -c tessarinctl -n '__tessarinctl_at ""' -l version -d 'show the version'

# each command with what it does
for verb in \
        "list:list every reachable device" \
        "status:identity, ports, host, switching" \
        "port:switch or show ports" \
        "pattern:set or show all ports at once" \
        "switching:the switching behaviour" \
        "controller:commands only, or the inputs too" \
        "input-logic:the inputs' active level" \
        "input-action:what an active input does" \
        "host:select or show the upstream host" \
        "save:save the settings (*SAV)" \
        "recall:recall the saved settings (*RCL)" \
        "reset:settings to defaults (*RST)" \
        "restart:restart the device and wait" \
        "scpi:send raw SCPI" \
        "panel:serve a live front panel" \
        "watch:print every change as it happens" \
        "exporter:serve Prometheus metrics" \
        "firmware:check a firmware image, or write one"
    set -l parts (string split -m 1 : -- $verb)
    complete -c tessarinctl -n '__tessarinctl_at ""' -a $parts[1] -d $parts[2]
end

complete -c tessarinctl -n '__tessarinctl_at port' -a '1 2 3 4 5 6 all' -d 'port, list (1,3) or range (2-4)'
complete -c tessarinctl -n '__tessarinctl_at "port \S+"' -a 'on off toggle cycle data name clear'
complete -c tessarinctl -n '__tessarinctl_at "port \S+ data"' -a 'on off'
complete -c tessarinctl -n '__tessarinctl_at "port \S+ cycle"' -l off-time -x -d 'seconds off'
complete -c tessarinctl -n '__tessarinctl_at "port \S+ cycle"' -l on-time -x -d 'seconds on between rounds'
complete -c tessarinctl -n '__tessarinctl_at "port \S+ cycle"' -l repeat -x -d 'rounds'
complete -c tessarinctl -n '__tessarinctl_at host' -a '1 2'
complete -c tessarinctl -n '__tessarinctl_at switching' -a 'arbitrary exclusive'
complete -c tessarinctl -n '__tessarinctl_at controller' -a 'command external'
complete -c tessarinctl -n '__tessarinctl_at input-logic' -a 'low high'
complete -c tessarinctl -n '__tessarinctl_at input-action' -a 'set toggle'
complete -c tessarinctl -n '__tessarinctl_at panel' -l http-port -x -d 'the page\'s TCP port'
complete -c tessarinctl -n '__tessarinctl_at panel' -l address -x -d 'the address to listen on'
complete -c tessarinctl -n '__tessarinctl_at panel' -l token -x -d 'the token the URL carries'
complete -c tessarinctl -n '__tessarinctl_at panel' -l no-token -d 'ask for no token (loopback only)'
complete -c tessarinctl -n '__tessarinctl_at watch' -l interval -x -d 'seconds between two reads'
complete -c tessarinctl -n '__tessarinctl_at exporter' -l address -x -d 'the address to listen on'
complete -c tessarinctl -n '__tessarinctl_at exporter' -l port -x -d 'the TCP port'
complete -c tessarinctl -n '__tessarinctl_at exporter' -l token -x -d 'the token a scrape carries'
complete -c tessarinctl -n '__tessarinctl_at firmware' -a 'info' -d 'check FILE, print its image record'
complete -c tessarinctl -n '__tessarinctl_at firmware' -a 'update' -d 'write FILE to the device'
complete -c tessarinctl -n '__tessarinctl_at firmware' -a 'recover' -d 'write FILE to the bootloader at -d usb:PATH'
complete -c tessarinctl -n '__tessarinctl_at "firmware (info|update|recover)"' -F
complete -c tessarinctl -n '__tessarinctl_at "firmware (update|recover)( \S+)?"' -l yes -d 'write without asking'
complete -c tessarinctl -n '__tessarinctl_at "firmware (update|recover)( \S+)?"' -l wait -x -d 'seconds to wait for the bootloader and the device'
