-- Demo rows for a fresh local installation: load after the schema, into an empty database.
-- Users (password "demo123" for all three, stored as MD5 of password and salt):
--   alice (uid 1), bob (uid 2), carol (uid 3), all in department 1.
-- Group 1 "Demo group" with all three as members, and its two message tables.

SET NAMES utf8mb4;

INSERT INTO zelt_user (uid, account, name, shows, password, salt) VALUES
  (1, 'alice', 'Alice', 'Hello from Alice', MD5(CONCAT('demo123', 'aB3dE5')), 'aB3dE5'),
  (2, 'bob',   'Bob',   'Hello from Bob',   MD5(CONCAT('demo123', 'Xy7Zq2')), 'Xy7Zq2'),
  (3, 'carol', 'Carol', 'Hello from Carol', MD5(CONCAT('demo123', 'Pq9Rs1')), 'Pq9Rs1');

INSERT INTO zelt_deptuser (uid, did, `order`) VALUES (1, 1, 1), (2, 1, 2), (3, 1, 3);

INSERT INTO zelt_group (gid, name, shows, ban_speak, hide_member, ban_friend) VALUES
  (1, 'Demo group', 'A group to try things in', 0, 0, 0);

INSERT INTO zelt_groupuser (gid, uid, type, nickname, firstmid, syncmid) VALUES
  (1, 1, 0, 'alice', 0, 0), (1, 2, 0, 'bob', 0, 0), (1, 3, 0, 'carol', 0, 0);

INSERT INTO zelt_config (ini_key, value_long, value_bool, value_string) VALUES
  ('attrver', 1, NULL, NULL),
  ('regswitch', NULL, 1, NULL);

CREATE TABLE IF NOT EXISTS `zelt_msg_group_1` (
  `mid` BIGINT unsigned NOT NULL AUTO_INCREMENT,
  `send_uid` INT unsigned NOT NULL,
  `content` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
  `send_time` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `ref_mid` BIGINT unsigned DEFAULT NULL,
  PRIMARY KEY (`mid`),
  KEY `idx_user_time` (`send_uid`,`send_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `zelt_msg_group_1_status` (
  `mid` BIGINT unsigned NOT NULL,
  `recv_uid` INT unsigned NOT NULL,
  `status` INT unsigned NOT NULL DEFAULT 0,
  `sent_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `delivered_time` DATETIME DEFAULT NULL,
  `read_time` DATETIME DEFAULT NULL,
  `edited_time` DATETIME DEFAULT NULL,
  `revoked_time` DATETIME DEFAULT NULL,
  `deleted_time` DATETIME DEFAULT NULL,
  PRIMARY KEY (`mid`,`recv_uid`),
  KEY `idx_recv_read_time` (`recv_uid`,`read_time`)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci PARTITION BY HASH(mid) PARTITIONS 16;
