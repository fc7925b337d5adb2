# zsh -f zsh_complete.zsh FOLDER LINE: what zsh's completion offers for LINE, with the
# completion functions of FOLDER; each compadd call's matches are printed between <m> and </m>.
zmodload zsh/zpty
zpty c zsh -f -i
zpty -w c 'PS1=""; RPS1=""'
zpty -w c "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w c 'compadd() { if (( ${argv[(I)-[OAD]]} )); then builtin compadd "$@"; return; fi; local -a __m; builtin compadd -O __m "$@"; (( $#__m )) && print -r -- "<""m>${(j:|:)__m}</""m>"; builtin compadd "$@"; }'
zpty -w c '__done() { print -r -- "<""end>" }; comppostfuncs=(__done)'
zpty -w c "bindkey '^I' complete-word"
zpty -n -w c "$2"$'\t'
zpty -r c out '*<end>*'
print -r -- "$out"
zpty -d c
