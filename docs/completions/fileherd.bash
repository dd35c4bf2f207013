# bash completion for fileherd. Installed as share/bash-completion/completions/fileherd; or
# source it from ~/.bashrc.
_fileherd() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  local options="--gameFilesEndpoint --gameVersion --gameDirectory --gameClientVariant
    --patchBinPath --verify --quickCheck --logLevel --logFormat --maxDownloadSpeed --caBundle
    --retryWindow --trustedPublicKey --help
    --version"
  case "$prev" in
    --logLevel)
      mapfile -t COMPREPLY < <(compgen -W "trace debug info warn error" -- "$cur")
      return 0 ;;
    --logFormat)
      mapfile -t COMPREPLY < <(compgen -W "text json" -- "$cur")
      return 0 ;;
    --gameDirectory)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0 ;;
    --patchBinPath | --caBundle | --trustedPublicKey)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
    --gameFilesEndpoint | --gameVersion | --gameClientVariant | --maxDownloadSpeed | --retryWindow)
      COMPREPLY=()
      return 0 ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _fileherd fileherd
