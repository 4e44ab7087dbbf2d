"""A test CA and a server certificate for 127.0.0.1, made with openssl."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_material(folder):
    """Returns (ca_file, cert_file, key_file) inside folder."""
    os.makedirs(folder, exist_ok=True)
    key_options = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *key_options, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Loopback Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *key_options, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
             cwd=folder)
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"),
            os.path.join(folder, "server.key"))


def _signed_by_ca(folder, name, subject, san, days=None, dates=None):
    """A server key and certificate for san signed by the folder's CA, valid
    from now for days, or over dates (start, end as openssl's YYYYMMDDHHMMSSZ)
    through openssl's CA command, which can date a certificate back."""
    key_file = os.path.join(folder, name + ".key")
    cert_file = os.path.join(folder, name + ".pem")
    key_options = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", *key_options, "-keyout", key_file, "-out", name + ".csr",
             "-subj", "/CN=" + subject, cwd=folder)
    with open(os.path.join(folder, name + ".ext"), "w") as ext:
        ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n" % san)
    if dates is None:
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", cert_file, "-days", str(days),
                 "-extfile", name + ".ext", cwd=folder)
        return cert_file, key_file
    with open(os.path.join(folder, name + ".cnf"), "w") as config:
        config.write("[ca]\ndefault_ca = dated\n[dated]\ndatabase = %s.index\n"
                     "new_certs_dir = .\nserial = %s.serial\ndefault_md = sha256\n"
                     "policy = any\n[any]\ncommonName = supplied\n" % (name, name))
    open(os.path.join(folder, name + ".index"), "w").close()
    with open(os.path.join(folder, name + ".serial"), "w") as serial:
        serial.write("1000\n")
    _openssl("ca", "-batch", "-notext", "-config", name + ".cnf", "-cert", "ca.pem",
             "-keyfile", "ca.key", "-in", name + ".csr", "-out", cert_file,
             "-startdate", dates[0], "-enddate", dates[1], "-extfile", name + ".ext", cwd=folder)
    return cert_file, key_file


def refusing_contexts(folder):
    """Server contexts a client that checks its peer refuses, each signed by
    the folder's CA (so only the reason named is wrong): "wronghost", a
    certificate for another name; "expired", one for 127.0.0.1 that ended a
    year ago; "oldtls", a valid one offered over TLS 1.0 only, absent when
    this machine's OpenSSL cannot serve that protocol."""
    import datetime
    import ssl
    contexts = {}
    cert, key = _signed_by_ca(folder, "wronghost", "other.example.test",
                              "DNS:other.example.test", days=2)
    contexts["wronghost"] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexts["wronghost"].load_cert_chain(cert, key)
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = "%Y%m%d%H%M%SZ"
    cert, key = _signed_by_ca(folder, "expired", "127.0.0.1", "IP:127.0.0.1",
                              dates=((now - datetime.timedelta(days=400)).strftime(stamp),
                                     (now - datetime.timedelta(days=365)).strftime(stamp)))
    contexts["expired"] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexts["expired"].load_cert_chain(cert, key)
    try:
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        old.set_ciphers("ALL:@SECLEVEL=0")
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1
        old.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
        contexts["oldtls"] = old
    except (ssl.SSLError, ValueError):
        pass
    return contexts
