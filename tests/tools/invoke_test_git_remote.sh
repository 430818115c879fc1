# Sourced by the halvets-invoke tests that run git, after invoke_test_home.sh:
# a local bare repository reached through its https URL
# https://git.example.test/org/tool.git (url.<base>.insteadOf turns it into
# an SSH address that a stand-in serves from the local folder). No network.
remotes="$home/remotes"
work="$home/work"
mkdir -p "$work"
echo '# tool' > "$work/README.md"
git -C "$work" init -q -b main
git -C "$work" add -A
git -C "$work" -c user.name=Test -c user.email=test@example.test commit -q -m init
git clone -q --bare "$work" "$remotes/org/tool.git"
cat > "$home/ssh-stand-in" <<STANDIN
#!/bin/sh
[ "\$1" = -G ] && exit 1
cd '$remotes' && exec sh -c "\$2"
STANDIN
chmod 700 "$home/ssh-stand-in"
export GIT_SSH_COMMAND="$home/ssh-stand-in" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_COUNT=1 \
  GIT_CONFIG_KEY_0=url.git@git.example.test:.insteadOf GIT_CONFIG_VALUE_0=https://git.example.test/
