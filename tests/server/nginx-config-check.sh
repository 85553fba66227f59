#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks an nginx site configuration with `nginx -t`: wraps it in a minimal nginx.conf in
# a temporary folder, with a certificate made here in place of the example's paths.
#   nginx-config-check.sh SITE.conf
set -euo pipefail
site=$1
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tolvane.example.com \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
sed -e "s#ssl_certificate .*;#ssl_certificate $work/cert.pem;#" \
    -e "s#ssl_certificate_key .*;#ssl_certificate_key $work/key.pem;#" "$site" >"$work/site.conf"
cat >"$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log stderr;
events {}
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    include $work/site.conf;
}
CONF
nginx -t -q -p "$work" -e stderr -c "$work/nginx.conf"
echo "nginx accepts $site"
