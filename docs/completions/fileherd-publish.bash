# bash completion for fileherd-publish. Installed as
# share/bash-completion/completions/fileherd-publish; or source it from ~/.bashrc.
_fileherd_publish() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  local options="--buildDirectory --gameVersion --outputDirectory --previousVersion --diffBinPath
    --diffTimeout --platform --config --replace --chunkAverage --chunksOnly --reuse --check --sign --patchBinPath --signingKey
    --signingKeyPassword --requireSigned
    --trustedPublicKey --logFormat --logLevel --help --version"
  case "$prev" in
    --logLevel)
      mapfile -t COMPREPLY < <(compgen -W "trace debug info warn error" -- "$cur")
      return 0 ;;
    --logFormat)
      mapfile -t COMPREPLY < <(compgen -W "text json" -- "$cur")
      return 0 ;;
    --reuse)
      mapfile -t COMPREPLY < <(compgen -W "clone link" -- "$cur")
      return 0 ;;
    --buildDirectory | --outputDirectory | --check | --sign)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0 ;;
    --diffBinPath | --patchBinPath | --config | --signingKey | --signingKeyPassword | --trustedPublicKey)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
    --gameVersion | --previousVersion | --platform | --chunkAverage | --diffTimeout)
      COMPREPLY=()
      return 0 ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -F _fileherd_publish fileherd-publish
