/* tmc_tool: small USBTMC client over the Linux usbtmc driver, for checks run inside the harness VM.
 *   tmc_tool query DEV CMD [TIMEOUT_MS]  write CMD + "\n", then read transfers until one carries EOM;
 *                                          the reply bytes go to stdout. Exit 0 when EOM was seen.
 *   tmc_tool write DEV CMD                write CMD + "\n" only
 *   tmc_tool stb DEV                      USB488 READ_STATUS_BYTE (the driver waits for the interrupt
 *                                          notification); prints the status byte in decimal
 *   tmc_tool caps DEV                     USB488 capabilities as the driver read them at probe (hex)
 *   tmc_tool clear DEV                    INITIATE_CLEAR / CHECK_CLEAR_STATUS sequence
 *   tmc_tool wait-srq DEV MS              wait for a service request notification; exit 0 when one came
 *   tmc_tool srq DEV CMD MS               write CMD + "\n", then poll() for POLLPRI (a service request
 *                                          on this open file) and print READ_STB; exit 0 when one came
 *   tmc_tool srq-wait DEV CMD MS          write CMD + "\n", then the WAIT_SRQ ioctl; exit 0 when one came
 *   tmc_tool pulse DEV                    INDICATOR_PULSE
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int open_dev(const char *path) {
	int fd = open(path, O_RDWR);
	if (fd < 0) { fprintf(stderr, "tmc_tool: open %s: %s\n", path, strerror(errno)); exit(2); }
	return fd;
}

static int write_cmd(int fd, const char *cmd) {
	size_t n = strlen(cmd);
	char *buf = malloc(n + 2);
	memcpy(buf, cmd, n); buf[n] = '\n'; buf[n + 1] = 0;
	ssize_t w = write(fd, buf, n + 1);
	free(buf);
	if (w != (ssize_t)(n + 1)) { fprintf(stderr, "tmc_tool: write: %s\n", strerror(errno)); return 1; }
	return 0;
}

int main(int argc, char **argv) {
	if (argc < 3) { fprintf(stderr, "usage: tmc_tool query|write|stb|caps|clear|wait-srq|srq|srq-wait|pulse DEV ...\n"); return 2; }
	const char *op = argv[1];
	int fd = open_dev(argv[2]);
	if (!strcmp(op, "query") || !strcmp(op, "write")) {
		if (argc < 4) return 2;
		if (argc > 4) { __u32 t = (__u32)atoi(argv[4]); ioctl(fd, USBTMC_IOCTL_SET_TIMEOUT, &t); }
		if (write_cmd(fd, argv[3])) return 1;
		if (!strcmp(op, "write")) return 0;
		static unsigned char buf[65536];
		for (int i = 0; i < 64; i++) {
			ssize_t r = read(fd, buf, 4096);
			if (r < 0) { fprintf(stderr, "tmc_tool: read: %s\n", strerror(errno)); return 1; }
			fwrite(buf, 1, (size_t)r, stdout);
			__u8 attr = 0;
			if (ioctl(fd, USBTMC_IOCTL_MSG_IN_ATTR, &attr) == 0 && (attr & 1)) { fflush(stdout); return 0; }
		}
		fprintf(stderr, "tmc_tool: no EOM after 64 transfers\n");
		return 1;
	}
	if (!strcmp(op, "stb")) {
		unsigned char stb = 0;
		if (ioctl(fd, USBTMC488_IOCTL_READ_STB, &stb) < 0) { fprintf(stderr, "tmc_tool: READ_STB: %s\n", strerror(errno)); return 1; }
		printf("%u\n", stb); return 0;
	}
	if (!strcmp(op, "caps")) {
		unsigned char caps = 0;
		if (ioctl(fd, USBTMC488_IOCTL_GET_CAPS, &caps) < 0) { fprintf(stderr, "tmc_tool: GET_CAPS: %s\n", strerror(errno)); return 1; }
		printf("0x%02x\n", caps); return 0;
	}
	if (!strcmp(op, "clear")) {
		if (ioctl(fd, USBTMC_IOCTL_CLEAR) < 0) { fprintf(stderr, "tmc_tool: CLEAR: %s\n", strerror(errno)); return 1; }
		return 0;
	}
	if (!strcmp(op, "pulse")) {
		if (ioctl(fd, USBTMC_IOCTL_INDICATOR_PULSE) < 0) { fprintf(stderr, "tmc_tool: PULSE: %s\n", strerror(errno)); return 1; }
		return 0;
	}
	if (!strcmp(op, "srq") || !strcmp(op, "srq-wait")) {
		/* One open file from the write to the request: the driver flags a request only for
		 * the files open when it arrives. */
		if (argc < 5) return 2;
		int ms = atoi(argv[4]);
		if (write_cmd(fd, argv[3])) return 1;
		if (!strcmp(op, "srq-wait")) {
			__u32 t = (__u32)ms;
			if (ioctl(fd, USBTMC488_IOCTL_WAIT_SRQ, &t) < 0) { fprintf(stderr, "tmc_tool: WAIT_SRQ: %s\n", strerror(errno)); return 1; }
			return 0;
		}
		struct pollfd p = { .fd = fd, .events = POLLPRI };
		int n = poll(&p, 1, ms);
		if (n <= 0 || !(p.revents & POLLPRI)) { fprintf(stderr, "tmc_tool: no service request within %d ms\n", ms); return 1; }
		unsigned char stb = 0;
		if (ioctl(fd, USBTMC488_IOCTL_READ_STB, &stb) < 0) { fprintf(stderr, "tmc_tool: READ_STB: %s\n", strerror(errno)); return 1; }
		printf("%u\n", stb); return 0;
	}
	if (!strcmp(op, "wait-srq")) {
		__u32 ms = argc > 3 ? (__u32)atoi(argv[3]) : 2000;
		if (ioctl(fd, USBTMC488_IOCTL_WAIT_SRQ, &ms) < 0) { fprintf(stderr, "tmc_tool: WAIT_SRQ: %s\n", strerror(errno)); return 1; }
		return 0;
	}
	fprintf(stderr, "tmc_tool: unknown operation %s\n", op);
	return 2;
}
