# pendra-server as a container image: one statically linked binary and
# nothing else (no shell, no libraries, no files). scripts/image builds the
# binary (cmake -DPENDRA_STATIC=ON) and this image from it, with no network
# and no registry:
#
#   scripts/image
#   podman run -p 9527:9527 pendra-server
#
# The build context is the directory scripts/image fills with the binary,
# so nothing else of the checkout ends up in the image.
FROM scratch
COPY pendra-server /pendra-server
# nobody: the server needs no privilege inside the container (its port is
# above 1024) and writes no file.
USER 65534:65534
EXPOSE 9527
# The server ends at once on SIGTERM, also as the container's PID 1, so
# `podman stop` / `docker stop` take well under their grace period. In
# cluster mode (PENDRA_REDIS=redis://HOST:PORT, passed with -e) the node
# takes its devices out of the shared rooms first, within a second.
STOPSIGNAL SIGTERM
# Arguments after the image name go to the server, as on the command line
# (`--port 9600`); PENDRA_PORT and PENDRA_REDIS come from -e.
ENTRYPOINT ["/pendra-server"]
