-- Demo data of a hub store: two remote managing servers, five managed systems of the DEMO
-- application, situations with templates, managed objects and distribution, events, and the
-- DEMO tables with their history. {{HUB}} stands for the hub's node name.

-- Managing servers and managed systems.
INSERT INTO "Q9SRV.TNODESTS" (NODE, THRUNODE, Q9ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE) VALUES
  ('REMOTE_EAST', 'REMOTE_EAST', 'Y', 'SM', '06.30.00', 'ip:10.0.1.10', '1261222120000000'),
  ('REMOTE_WEST', 'REMOTE_WEST', 'Y', 'SM', '06.30.00', 'ip:10.0.2.10', '1261222120000000'),
  ('alpha:DM', 'REMOTE_EAST', 'Y', 'DM', '01.00.00', 'ip:10.0.1.20', '1261222120000000'),
  ('beta:DM', 'REMOTE_EAST', 'Y', 'DM', '01.00.00', 'ip:10.0.1.21', '1261222120000000'),
  ('gamma:DM', 'REMOTE_WEST', 'Y', 'DM', '01.00.00', 'ip:10.0.2.22', '1261222120000000'),
  ('omega:DM', 'REMOTE_WEST', 'N', 'DM', '01.00.00', 'ip:10.0.2.23', '1261222120000000'),
  ('delta:DM', '{{HUB}}', 'Y', 'DM', '01.00.00', 'ip:10.0.9.24', '1261222120000000');

-- Node lists: the managing servers, the DEMO systems, the systems of each remote server, and
-- the managing server (V row) of every managed system.
INSERT INTO "Q9SRV.TNODELST" (NODE, NODETYPE, NODELIST) VALUES
  ('REMOTE_EAST', 'M', '*ALL_TRV'),
  ('REMOTE_WEST', 'M', '*ALL_TRV'),
  ('alpha:DM', 'M', '*DEMO_ALL'),
  ('beta:DM', 'M', '*DEMO_ALL'),
  ('gamma:DM', 'M', '*DEMO_ALL'),
  ('omega:DM', 'M', '*DEMO_ALL'),
  ('delta:DM', 'M', '*DEMO_ALL'),
  ('alpha:DM', 'M', '*DEMO_EAST'),
  ('beta:DM', 'M', '*DEMO_EAST'),
  ('REMOTE_EAST', 'V', '*DEMO_EAST'),
  ('gamma:DM', 'M', '*DEMO_WEST'),
  ('omega:DM', 'M', '*DEMO_WEST'),
  ('REMOTE_WEST', 'V', '*DEMO_WEST'),
  ('REMOTE_EAST', 'V', 'alpha:DM'),
  ('REMOTE_EAST', 'V', 'beta:DM'),
  ('REMOTE_WEST', 'V', 'gamma:DM'),
  ('REMOTE_WEST', 'V', 'omega:DM'),
  ('{{HUB}}', 'V', 'delta:DM');

-- Applications installed on each managing server.
INSERT INTO "SYSTEM.SYSAPPLS" (NODE, APPL_NAME, VERSION, LEVEL, TIMESTAMP, TEXT) VALUES
  ('{{HUB}}', 'DEMO', '01.00.00', '01', '1261222120000000', 'Demo application'),
  ('REMOTE_EAST', 'Q9SRV', '06.30.00', '01', '1261222120000000', 'Hub tables'),
  ('REMOTE_EAST', 'DEMO', '01.00.00', '01', '1261222120000000', 'Demo application'),
  ('REMOTE_WEST', 'Q9SRV', '06.30.00', '01', '1261222120000000', 'Hub tables'),
  ('REMOTE_WEST', 'DEMO', '01.00.00', '01', '1261222120000000', 'Demo application');

-- Situations.
INSERT INTO "Q9SRV.TSITDESC" (SITNAME, TEXT, PDT, CMD, SITINFO, ADVISE, AFFINITIES, ALERTLIST, AUTOSOPT, AUTOSTART, DESTNODE, DISTRIBUTION, HUB, LOCFLAG, LSTCCSID, LSTDATE, LSTRELEASE, LSTUSRPRF, NOTIFYARGS, NOTIFYOPTS, OBJECTLOCK, PRNAMES, QIBSCOPE, REEV_DAYS, REEV_TIME, REFLEXOK, SENDMSGQ, SOURCE) VALUES
  ('DEMO_Disk_Full', 'Disk space is running out', '*IF *VALUE DEMO.DISKS.PCTUSED *GE 90', '*NONE', 'COUNT=1;ATOM=;', 'Free space on the file system or extend it.', '', '*NONE', 'SYN', '*YES', '', '', '{{HUB}}', '', 'en_US', '1261222120000000', '06.30.00', 'ZWB', '', '', '', '', '', '000', '001500', '', '*NONE', 'DEMO'),
  ('DEMO_High_CPU', 'Processor busy', '*IF *VALUE DEMO.CPU.IDLEPCT *LT 10 *AND *VALUE DEMO.CPU.CPUID *EQ -1', '*NONE', 'COUNT=1;ATOM=;', 'Look for runaway processes.', '', '*NONE', 'SYN', '*YES', '', '', '{{HUB}}', '', 'en_US', '1261222120000000', '06.30.00', 'ZWB', '', '', '', '', '', '000', '000500', '', '*NONE', 'DEMO'),
  ('DEMO_Zombie_Process', 'Zombie processes', '*IF *VALUE DEMO.PROCESSES.STATE *EQ Z', '*NONE', 'COUNT=1;ATOM=;', 'Restart the parent process.', '', '*NONE', 'SYN', '*NO', '', '', '{{HUB}}', '', 'en_US', '1261222120000000', '06.30.00', 'ZWB', '', '', '', '', '', '000', '010000', '', '*NONE', 'DEMO');

-- Distribution (access list) of the situations.
INSERT INTO "Q9SRV.TOBJACCL" (ACTIVATION, HUB, LOCFLAG, LSTDATE, LSTRELEASE, LSTUSRPRF, NETID, NODEL, OBJCLASS, OBJECTLOCK, OBJNAME, QIBCLASSID) VALUES
  ('', '{{HUB}}', '', '1261222120000000', '06.30.00', 'ZWB', '', '*DEMO_ALL', '5140', '', 'DEMO_Disk_Full', '5535'),
  ('', '{{HUB}}', '', '1261222120000000', '06.30.00', 'ZWB', '', 'alpha:DM', '5140', '', 'DEMO_High_CPU', '5535'),
  ('', '{{HUB}}', '', '1261222120000000', '06.30.00', 'ZWB', '', 'gamma:DM', '5140', '', 'DEMO_High_CPU', '5535'),
  ('', '{{HUB}}', '', '1261222120000000', '06.30.00', 'ZWB', '', '*DEMO_EAST', '5140', '', 'DEMO_Zombie_Process', '5535');

-- Templates of the situations and their managed objects.
INSERT INTO "Q9SRV.TTMPLSIT" (NAME, TEMPLATE, STATE) VALUES
  ('DEMO_Disk_Full', 'DEMO_Disk_Full_T', 'ACTIVE'),
  ('DEMO_High_CPU', 'DEMO_High_CPU_T', 'ACTIVE'),
  ('DEMO_High_CPU', 'DEMO_CPU_Load_T', 'ACTIVE'),
  ('DEMO_Zombie_Process', 'DEMO_Zombie_T', 'ACTIVE');
INSERT INTO "Q9SRV.TMANOBJS" (NAME, NODE, TEMPLATE) VALUES
  ('DEMO_Disk_Full_MO', '*DEMO_ALL', 'DEMO_Disk_Full_T'),
  ('DEMO_High_CPU_MO', 'alpha:DM,gamma:DM', 'DEMO_High_CPU_T'),
  ('DEMO_CPU_Load_MO', 'alpha:DM', 'DEMO_CPU_Load_T'),
  ('DEMO_Zombie_MO', '*DEMO_EAST', 'DEMO_Zombie_T');

-- Situation events: disk full on beta and delta (open), high CPU on alpha (raised, then
-- reset) and on gamma (raised, then acknowledged).
INSERT INTO "Q9SRV.TSITSTSH" (SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE) VALUES
  ('DEMO_Disk_Full', 'beta:DM', '/var', '0', 'Y', 'DISKS.MOUNTPT=/var;DISKS.PCTUSED=93~', '1261222100000000', '1261222100000000', '  ', '{{HUB}}'),
  ('DEMO_Disk_Full', 'delta:DM', '/home', '0', 'Y', 'DISKS.MOUNTPT=/home;DISKS.PCTUSED=97~', '1261222101500000', '1261222101500000', '  ', '{{HUB}}'),
  ('DEMO_High_CPU', 'alpha:DM', '', '0', 'Y', 'CPU.CPUID=-1;CPU.IDLEPCT=4~', '1261222103000000', '1261222103000000', '  ', '{{HUB}}'),
  ('DEMO_High_CPU', 'alpha:DM', '', '0', 'N', 'CPU.CPUID=-1;CPU.IDLEPCT=55~', '1261222110000000', '1261222110000000', '  ', '{{HUB}}'),
  ('DEMO_High_CPU', 'gamma:DM', '', '0', 'Y', 'CPU.CPUID=-1;CPU.IDLEPCT=7~', '1261222104000000', '1261222104000000', '  ', '{{HUB}}'),
  ('DEMO_High_CPU', 'gamma:DM', '', '0', 'A', 'USR=ZWB~', '1261222105000000', '1261222105000000', '  ', '{{HUB}}');

-- DEMO application: current samples of every managed system.
INSERT INTO "DEMO.DISKS" (ORIGINNODE, TIMESTAMP, MOUNTPT, FSTYPE, TOTALMB, FREEMB, PCTUSED, INODEPCT) VALUES
  ('alpha:DM', '1261222120000000', '/', 'ext4', 20480, 10240, 50, 10),
  ('alpha:DM', '1261222120000000', '/var', 'xfs', 51200, 33792, 34, 35),
  ('alpha:DM', '1261222120000000', '/home', 'ext4', 102400, 33792, 67, 4),
  ('beta:DM', '1261222120000000', '/', 'ext4', 20480, 5120, 75, 5),
  ('beta:DM', '1261222120000000', '/var', 'xfs', 51200, 3584, 93, 14),
  ('beta:DM', '1261222120000000', '/home', 'ext4', 102400, 44032, 57, 21),
  ('gamma:DM', '1261222120000000', '/', 'ext4', 20480, 3891, 81, 30),
  ('gamma:DM', '1261222120000000', '/var', 'xfs', 51200, 27136, 47, 31),
  ('gamma:DM', '1261222120000000', '/home', 'ext4', 102400, 24576, 76, 20),
  ('omega:DM', '1261222120000000', '/', 'ext4', 20480, 9011, 56, 23),
  ('omega:DM', '1261222120000000', '/var', 'xfs', 51200, 31232, 39, 6),
  ('omega:DM', '1261222120000000', '/home', 'ext4', 102400, 57344, 44, 15),
  ('delta:DM', '1261222120000000', '/', 'ext4', 20480, 13107, 36, 1),
  ('delta:DM', '1261222120000000', '/var', 'xfs', 51200, 18432, 64, 7),
  ('delta:DM', '1261222120000000', '/home', 'ext4', 102400, 3072, 97, 5);
INSERT INTO "DEMO.PROCESSES" (ORIGINNODE, TIMESTAMP, PID, PROCNAME, CMDLINE, USERNAME, STATE, CPUPCT, MEMMB, THREADS) VALUES
  ('alpha:DM', '1261222120000000', 1, 'systemd', '/sbin/init', 'root', 'S', 0, 180, 56),
  ('alpha:DM', '1261222120000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 1, 189, 55),
  ('alpha:DM', '1261222120000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 1, 1295, 8),
  ('alpha:DM', '1261222120000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 43, 2003, 29),
  ('alpha:DM', '1261222120000000', 1377, 'defunct', '[worker] <defunct>', 'app', 'Z', 2, 862, 19),
  ('beta:DM', '1261222120000000', 1, 'systemd', '/sbin/init', 'root', 'S', 3, 744, 39),
  ('beta:DM', '1261222120000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 1, 171, 39),
  ('beta:DM', '1261222120000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 2, 1497, 58),
  ('beta:DM', '1261222120000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 47, 1052, 54),
  ('beta:DM', '1261222120000000', 1377, 'defunct', '[worker] <defunct>', 'app', 'Z', 1, 1915, 63),
  ('gamma:DM', '1261222120000000', 1, 'systemd', '/sbin/init', 'root', 'S', 2, 1471, 50),
  ('gamma:DM', '1261222120000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 0, 1930, 60),
  ('gamma:DM', '1261222120000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 0, 1015, 8),
  ('gamma:DM', '1261222120000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 48, 1516, 32),
  ('omega:DM', '1261222120000000', 1, 'systemd', '/sbin/init', 'root', 'S', 1, 542, 37),
  ('omega:DM', '1261222120000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 3, 1098, 48),
  ('omega:DM', '1261222120000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 1, 1418, 7),
  ('omega:DM', '1261222120000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 65, 821, 51),
  ('delta:DM', '1261222120000000', 1, 'systemd', '/sbin/init', 'root', 'S', 3, 308, 33),
  ('delta:DM', '1261222120000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 2, 975, 16),
  ('delta:DM', '1261222120000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 3, 987, 62),
  ('delta:DM', '1261222120000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 49, 213, 44);
INSERT INTO "DEMO.CPU" (ORIGINNODE, TIMESTAMP, CPUID, USERPCT, SYSPCT, IDLEPCT, WAITPCT, LOAD1) VALUES
  ('alpha:DM', '1261222120000000', -1, 62, 32, 6, 0, 291),
  ('alpha:DM', '1261222120000000', 0, 64, 33, 3, 0, 302),
  ('alpha:DM', '1261222120000000', 1, 63, 32, 5, 0, 195),
  ('beta:DM', '1261222120000000', -1, 12, 6, 82, 0, 44),
  ('beta:DM', '1261222120000000', 0, 16, 8, 76, 0, 165),
  ('beta:DM', '1261222120000000', 1, 25, 13, 62, 0, 309),
  ('gamma:DM', '1261222120000000', -1, 60, 31, 9, 0, 46),
  ('gamma:DM', '1261222120000000', 0, 61, 31, 8, 0, 286),
  ('gamma:DM', '1261222120000000', 1, 61, 31, 8, 0, 286),
  ('omega:DM', '1261222120000000', -1, 13, 7, 80, 0, 210),
  ('omega:DM', '1261222120000000', 0, 37, 19, 44, 0, 111),
  ('omega:DM', '1261222120000000', 1, 35, 18, 47, 0, 179),
  ('delta:DM', '1261222120000000', -1, 20, 10, 70, 0, 359),
  ('delta:DM', '1261222120000000', 0, 39, 20, 41, 0, 110),
  ('delta:DM', '1261222120000000', 1, 34, 17, 49, 0, 358);

-- DEMO application: history samples.
INSERT INTO "DEMO.DISKS#H" (WRITETIME, ORIGINNODE, TIMESTAMP, MOUNTPT, FSTYPE, TOTALMB, FREEMB, PCTUSED, INODEPCT) VALUES
  ('1261222100000000', 'alpha:DM', '1261222100000000', '/', 'ext4', 20480, 11468, 44, 26),
  ('1261222110000000', 'alpha:DM', '1261222110000000', '/', 'ext4', 20480, 10854, 47, 4),
  ('1261222100000000', 'alpha:DM', '1261222100000000', '/var', 'xfs', 51200, 36864, 28, 7),
  ('1261222110000000', 'alpha:DM', '1261222110000000', '/var', 'xfs', 51200, 35328, 31, 24),
  ('1261222100000000', 'alpha:DM', '1261222100000000', '/home', 'ext4', 102400, 39936, 61, 33),
  ('1261222110000000', 'alpha:DM', '1261222110000000', '/home', 'ext4', 102400, 36864, 64, 14),
  ('1261222100000000', 'beta:DM', '1261222100000000', '/', 'ext4', 20480, 6348, 69, 37),
  ('1261222110000000', 'beta:DM', '1261222110000000', '/', 'ext4', 20480, 5734, 72, 4),
  ('1261222100000000', 'beta:DM', '1261222100000000', '/var', 'xfs', 51200, 6656, 87, 32),
  ('1261222110000000', 'beta:DM', '1261222110000000', '/var', 'xfs', 51200, 5120, 90, 35),
  ('1261222100000000', 'beta:DM', '1261222100000000', '/home', 'ext4', 102400, 50176, 51, 30),
  ('1261222110000000', 'beta:DM', '1261222110000000', '/home', 'ext4', 102400, 47104, 54, 38),
  ('1261222100000000', 'gamma:DM', '1261222100000000', '/', 'ext4', 20480, 5120, 75, 5),
  ('1261222110000000', 'gamma:DM', '1261222110000000', '/', 'ext4', 20480, 4505, 78, 6),
  ('1261222100000000', 'gamma:DM', '1261222100000000', '/var', 'xfs', 51200, 30208, 41, 5),
  ('1261222110000000', 'gamma:DM', '1261222110000000', '/var', 'xfs', 51200, 28672, 44, 4),
  ('1261222100000000', 'gamma:DM', '1261222100000000', '/home', 'ext4', 102400, 30720, 70, 37),
  ('1261222110000000', 'gamma:DM', '1261222110000000', '/home', 'ext4', 102400, 27648, 73, 29),
  ('1261222100000000', 'omega:DM', '1261222100000000', '/', 'ext4', 20480, 10240, 50, 25),
  ('1261222110000000', 'omega:DM', '1261222110000000', '/', 'ext4', 20480, 9625, 53, 15),
  ('1261222100000000', 'omega:DM', '1261222100000000', '/var', 'xfs', 51200, 34304, 33, 12),
  ('1261222110000000', 'omega:DM', '1261222110000000', '/var', 'xfs', 51200, 32768, 36, 10),
  ('1261222100000000', 'omega:DM', '1261222100000000', '/home', 'ext4', 102400, 63488, 38, 1),
  ('1261222110000000', 'omega:DM', '1261222110000000', '/home', 'ext4', 102400, 60416, 41, 32),
  ('1261222100000000', 'delta:DM', '1261222100000000', '/', 'ext4', 20480, 14336, 30, 37),
  ('1261222110000000', 'delta:DM', '1261222110000000', '/', 'ext4', 20480, 13721, 33, 10),
  ('1261222100000000', 'delta:DM', '1261222100000000', '/var', 'xfs', 51200, 21504, 58, 24),
  ('1261222110000000', 'delta:DM', '1261222110000000', '/var', 'xfs', 51200, 19968, 61, 40),
  ('1261222100000000', 'delta:DM', '1261222100000000', '/home', 'ext4', 102400, 9216, 91, 14),
  ('1261222110000000', 'delta:DM', '1261222110000000', '/home', 'ext4', 102400, 6144, 94, 40);
INSERT INTO "DEMO.PROCESSES#H" (WRITETIME, ORIGINNODE, TIMESTAMP, PID, PROCNAME, CMDLINE, USERNAME, STATE, CPUPCT, MEMMB, THREADS) VALUES
  ('1261222110000000', 'alpha:DM', '1261222110000000', 1, 'systemd', '/sbin/init', 'root', 'S', 0, 860, 9),
  ('1261222110000000', 'alpha:DM', '1261222110000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 1, 125, 16),
  ('1261222110000000', 'alpha:DM', '1261222110000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 1, 1185, 51),
  ('1261222110000000', 'alpha:DM', '1261222110000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 43, 99, 18),
  ('1261222110000000', 'alpha:DM', '1261222110000000', 1377, 'defunct', '[worker] <defunct>', 'app', 'Z', 2, 1111, 16),
  ('1261222110000000', 'beta:DM', '1261222110000000', 1, 'systemd', '/sbin/init', 'root', 'S', 3, 512, 24),
  ('1261222110000000', 'beta:DM', '1261222110000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 1, 1079, 64),
  ('1261222110000000', 'beta:DM', '1261222110000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 2, 593, 10),
  ('1261222110000000', 'beta:DM', '1261222110000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 47, 341, 44),
  ('1261222110000000', 'beta:DM', '1261222110000000', 1377, 'defunct', '[worker] <defunct>', 'app', 'Z', 1, 867, 6),
  ('1261222110000000', 'gamma:DM', '1261222110000000', 1, 'systemd', '/sbin/init', 'root', 'S', 2, 1820, 45),
  ('1261222110000000', 'gamma:DM', '1261222110000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 0, 731, 22),
  ('1261222110000000', 'gamma:DM', '1261222110000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 0, 450, 37),
  ('1261222110000000', 'gamma:DM', '1261222110000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 48, 818, 51),
  ('1261222110000000', 'omega:DM', '1261222110000000', 1, 'systemd', '/sbin/init', 'root', 'S', 1, 12, 19),
  ('1261222110000000', 'omega:DM', '1261222110000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 3, 1252, 41),
  ('1261222110000000', 'omega:DM', '1261222110000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 1, 939, 51),
  ('1261222110000000', 'omega:DM', '1261222110000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 65, 216, 62),
  ('1261222110000000', 'delta:DM', '1261222110000000', 1, 'systemd', '/sbin/init', 'root', 'S', 3, 1960, 45),
  ('1261222110000000', 'delta:DM', '1261222110000000', 412, 'sshd', '/usr/sbin/sshd -D', 'root', 'S', 2, 240, 63),
  ('1261222110000000', 'delta:DM', '1261222110000000', 880, 'postgres', 'postgres: checkpointer', 'postgres', 'S', 3, 642, 11),
  ('1261222110000000', 'delta:DM', '1261222110000000', 1204, 'java', 'java -Xmx2g -jar app.jar', 'app', 'R', 49, 1520, 34);
INSERT INTO "DEMO.CPU#H" (WRITETIME, ORIGINNODE, TIMESTAMP, CPUID, USERPCT, SYSPCT, IDLEPCT, WAITPCT, LOAD1) VALUES
  ('1261222100000000', 'alpha:DM', '1261222100000000', -1, 62, 32, 6, 0, 354),
  ('1261222110000000', 'alpha:DM', '1261222110000000', -1, 62, 32, 6, 0, 97),
  ('1261222100000000', 'alpha:DM', '1261222100000000', 0, 64, 33, 3, 0, 297),
  ('1261222110000000', 'alpha:DM', '1261222110000000', 0, 64, 33, 3, 0, 332),
  ('1261222100000000', 'alpha:DM', '1261222100000000', 1, 63, 32, 5, 0, 54),
  ('1261222110000000', 'alpha:DM', '1261222110000000', 1, 63, 32, 5, 0, 285),
  ('1261222100000000', 'beta:DM', '1261222100000000', -1, 12, 6, 82, 0, 396),
  ('1261222110000000', 'beta:DM', '1261222110000000', -1, 12, 6, 82, 0, 290),
  ('1261222100000000', 'beta:DM', '1261222100000000', 0, 16, 8, 76, 0, 179),
  ('1261222110000000', 'beta:DM', '1261222110000000', 0, 16, 8, 76, 0, 360),
  ('1261222100000000', 'beta:DM', '1261222100000000', 1, 25, 13, 62, 0, 259),
  ('1261222110000000', 'beta:DM', '1261222110000000', 1, 25, 13, 62, 0, 301),
  ('1261222100000000', 'gamma:DM', '1261222100000000', -1, 60, 31, 9, 0, 90),
  ('1261222110000000', 'gamma:DM', '1261222110000000', -1, 60, 31, 9, 0, 234),
  ('1261222100000000', 'gamma:DM', '1261222100000000', 0, 61, 31, 8, 0, 147),
  ('1261222110000000', 'gamma:DM', '1261222110000000', 0, 61, 31, 8, 0, 75),
  ('1261222100000000', 'gamma:DM', '1261222100000000', 1, 61, 31, 8, 0, 147),
  ('1261222110000000', 'gamma:DM', '1261222110000000', 1, 61, 31, 8, 0, 366),
  ('1261222100000000', 'omega:DM', '1261222100000000', -1, 13, 7, 80, 0, 36),
  ('1261222110000000', 'omega:DM', '1261222110000000', -1, 13, 7, 80, 0, 102),
  ('1261222100000000', 'omega:DM', '1261222100000000', 0, 37, 19, 44, 0, 230),
  ('1261222110000000', 'omega:DM', '1261222110000000', 0, 37, 19, 44, 0, 88),
  ('1261222100000000', 'omega:DM', '1261222100000000', 1, 35, 18, 47, 0, 312),
  ('1261222110000000', 'omega:DM', '1261222110000000', 1, 35, 18, 47, 0, 31),
  ('1261222100000000', 'delta:DM', '1261222100000000', -1, 20, 10, 70, 0, 87),
  ('1261222110000000', 'delta:DM', '1261222110000000', -1, 20, 10, 70, 0, 269),
  ('1261222100000000', 'delta:DM', '1261222100000000', 0, 39, 20, 41, 0, 275),
  ('1261222110000000', 'delta:DM', '1261222110000000', 0, 39, 20, 41, 0, 190),
  ('1261222100000000', 'delta:DM', '1261222100000000', 1, 34, 17, 49, 0, 283),
  ('1261222110000000', 'delta:DM', '1261222110000000', 1, 34, 17, 49, 0, 18);
