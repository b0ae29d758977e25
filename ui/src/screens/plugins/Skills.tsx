// The "스킬" part of the plug-in screen: the skills on offer, the versions
// installed per client, and their installation.
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { Button, ErrorLine, StatusLine } from "../../components";
import { invoke } from "../../ipc";
import { useCommand } from "../../ipc/command";
import { navigate } from "../../state/nav";
import {
  SKILL_CLIENTS,
  clientLabel,
  installBlocked,
  installedVersion,
  offeredSkills,
  skillAction,
  type InstalledSkill,
  type RemoteSkill,
  type SigningKeyStatus,
  type SkillInstallResult,
} from "./skills";

function SkillOffer({
  skill,
  installed,
  blocked,
  onDone,
}: {
  skill: RemoteSkill;
  installed: InstalledSkill[];
  /** Why no install can succeed; the buttons stay off then. */
  blocked: boolean;
  onDone: () => void;
}) {
  const install = useCommand((client: string) =>
    invoke<SkillInstallResult>("skill_install", { skillId: skill.skillId, client }),
  );
  const busyFor = useSignal("");
  const result = install.value.value;
  const run = async (client: string) => {
    if (install.running.value) return;
    busyFor.value = client;
    await install.run(client);
    busyFor.value = "";
    onDone();
  };
  const targets = SKILL_CLIENTS.filter((c) => skill.targetClients.includes(c));
  return (
    <li class="skill-offer">
      <div class="skill-offer-head">
        <strong>{skill.skillId}</strong>
        <span class="plugin-version">{skill.skillVersion}</span>
        <span class="meta">{skill.targetClients.map(clientLabel).join(", ")}</span>
      </div>
      <div class="row skill-offer-actions">
        {targets.map((client) => {
          const action = skillAction(skill, client, installed);
          const have = installedVersion(installed, skill.skillId, client);
          if (!action)
            return (
              <span key={client} class="badge badge-on">
                {clientLabel(client)} {have} 설치됨
              </span>
            );
          return (
            <Button
              key={client}
              small
              variant={action === "업데이트" ? "primary" : "secondary"}
              aria-label={`${skill.skillId} ${clientLabel(client)} ${action === "업데이트" ? "업데이트" : "설치"}`}
              busy={busyFor.value === client}
              disabled={blocked || (install.running.value && busyFor.value !== client)}
              onClick={() => void run(client)}
            >
              {action === "업데이트" ? `${clientLabel(client)} 업데이트` : action}
            </Button>
          );
        })}
      </div>
      {install.running.value ? <StatusLine text={`${clientLabel(busyFor.value)}에 설치하는 중…`} /> : null}
      {result && !install.running.value ? (
        <StatusLine text={`${clientLabel(result.client)}에 ${result.skillVersion} 설치됨: ${result.installedPath}`} />
      ) : null}
      <ErrorLine of={install} />
    </li>
  );
}

/** Read when it mounts and again each time `opened` changes. */
export function SkillsPart({ opened }: { opened: number }) {
  const manifest = useCommand(() => invoke<unknown>("skills_remote_manifest"));
  const status = useCommand(() => invoke<InstalledSkill[]>("skills_installed_status"));
  // A build setting: read once.
  const key = useCommand(() => invoke<SigningKeyStatus>("skills_signing_key_status"));
  useEffect(() => {
    void key.run();
  }, []);
  useEffect(() => {
    void manifest.run();
    void status.run();
  }, [opened]);
  const blocked = installBlocked(key.value.value);

  const installed = status.value.value ?? [];
  const offered = offeredSkills(manifest.value.value);
  const manifestError = manifest.error.value;
  return (
    <section class="card stack" aria-labelledby="skills-title">
      <div class="toolbar">
        <h2 id="skills-title" class="grow">
          스킬
        </h2>
        <Button
          variant="secondary"
          busy={manifest.running.value || status.running.value}
          onClick={() => {
            void manifest.run();
            void status.run();
          }}
        >
          새로 고침
        </Button>
      </div>
      <div class="skills-grid">
        <div class="stack" aria-labelledby="skills-offer-title">
          <h3 id="skills-offer-title">배포 중인 스킬</h3>
          {blocked ? (
            <div class="stack skills-blocked">
              <ErrorLine text={blocked} />
              <p class="meta">이 빌드에서는 스킬을 설치할 수 없습니다.</p>
            </div>
          ) : null}
          {manifest.running.value && !manifest.value.value ? <StatusLine text="스킬 목록을 불러오는 중…" /> : null}
          {manifestError ? (
            <div class="stack">
              <ErrorLine of={manifest} />
              {manifestError.includes("로그인") ? (
                <Button small variant="secondary" onClick={() => navigate("account")}>
                  로그인 화면으로
                </Button>
              ) : null}
            </div>
          ) : manifest.value.value !== undefined ? (
            offered.length ? (
              <ul class="skill-offers" aria-label="배포 중인 스킬">
                {offered.map((s, i) => (
                  <SkillOffer
                    key={`${s.skillId}-${i}`}
                    skill={s}
                    installed={installed}
                    blocked={!!blocked}
                    onDone={() => void status.run()}
                  />
                ))}
              </ul>
            ) : (
              <p class="meta">배포 중인 스킬이 없습니다.</p>
            )
          ) : null}
        </div>
        <div class="stack" aria-labelledby="skills-installed-title">
          <h3 id="skills-installed-title">설치된 스킬</h3>
          <ErrorLine of={status} />
          {SKILL_CLIENTS.map((client) => {
            const mine = installed.filter((s) => s.client === client);
            return (
              <div key={client} class="skill-client">
                <strong>{clientLabel(client)}</strong>
                {mine.length ? (
                  <ul class="plugin-versions" aria-label={`${clientLabel(client)} 스킬`}>
                    {mine.map((s, i) => (
                      <li key={`${s.skillId}-${i}`}>
                        <span>{s.skillId}</span>
                        <span class="plugin-version">{s.skillVersion}</span>
                      </li>
                    ))}
                  </ul>
                ) : (
                  <span class="meta">설치된 스킬 없음</span>
                )}
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}
