# Sourced by the appliance's programs: the one way they rewrite a file, the
# platform layer's own rule, so that the layer and the programs can write the
# same files and clean up after each other.
#
#   rewrite FILE COMMAND [ARG...]
# Replaces FILE by what COMMAND prints; COMMAND reads the file's current text
# on its standard input (nothing when FILE is missing). All of it happens
# under the lock of FILE's writers (an flock on .NAME.lock beside it). The
# new text goes to .NAME.tmp beside FILE and is renamed over it, keeping the
# old file's mode; only the lock's holder writes that name, so one found under
# the lock was left by a killed writer and is removed first. Anything but a
# regular file at FILE (a FIFO, a folder) is refused without being opened.
# Status 0, else 1 with FILE untouched.
rewrite() {
  _rw_file=$1; shift
  _rw_dir=$(dirname -- "$_rw_file") && _rw_base=$(basename -- "$_rw_file") || return 1
  _rw_tmp=$_rw_dir/.$_rw_base.tmp
  if [ -e "$_rw_file" ] && [ ! -f "$_rw_file" ]; then
    echo "${0##*/}: $_rw_file is not a regular file: refused" >&2
    return 1
  fi
  (
    exec 8>>"$_rw_dir/.$_rw_base.lock" && flock 8 || exit 1
    rm -f -- "$_rw_tmp" || exit 1
    if [ -f "$_rw_file" ]; then "$@" <"$_rw_file" 8>&-; else "$@" </dev/null 8>&-; fi >"$_rw_tmp" &&
      { [ ! -f "$_rw_file" ] || chmod --reference="$_rw_file" -- "$_rw_tmp"; } &&
      mv -f -- "$_rw_tmp" "$_rw_file" || { rm -f -- "$_rw_tmp"; exit 1; }
  )
}
